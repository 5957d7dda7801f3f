/*
 * Turns the result of a stat call into the two forms SFTP clients see: the binary attribute block
 * and the text line of a listing. The block carries the mode through FromFileMode, while LongName
 * builds its line around TypeWord and the modification time. Nothing is kept between calls; the
 * caller supplies the current time.
 */
#include "sftp/attrs.h"

#include <cstdio>

#include "sftp/protocol.h"

namespace corvane::sftp {

// The type values are written out because the protocol fixes them, whatever the system's S_IF
// constants are. A regular file with mode 0644 gives 0100644.
uint32_t FromFileMode(mode_t mode) {
  uint32_t type = 0;
  switch (mode & S_IFMT) {
    case S_IFREG: type = 0100000; break;
    case S_IFDIR: type = 040000; break;
    case S_IFLNK: type = 0120000; break;
    case S_IFIFO: type = 010000; break;
    case S_IFSOCK: type = 0140000; break;
    case S_IFBLK: type = 060000; break;
    case S_IFCHR: type = 020000; break;
  }
  return type | (mode & 07777);
}

void AppendAttrs(PacketBuilder& out, const struct stat& st) {
  auto mtime = static_cast<uint32_t>(st.st_mtim.tv_sec);
  // The flags announce which fields follow, and the reader takes them in this fixed order, so
  // flags and fields must change together. The time fields have 32 bits.
  out.U32(kAttrSize | kAttrUidGid | kAttrPermissions | kAttrAcModTime)
      .U64(static_cast<uint64_t>(st.st_size))
      .U32(st.st_uid)
      .U32(st.st_gid)
      .U32(FromFileMode(st.st_mode))
      .U32(mtime)
      .U32(mtime);
}

Packet AttrsPacket(uint32_t id, const struct stat& st) {
  PacketBuilder b(kFxpAttrs, 40);
  b.U32(id);
  AppendAttrs(b, st);
  return b.Finish();
}

void AppendEmptyAttrs(PacketBuilder& out) { out.U32(0); }

namespace {

// One execute slot of the type word: the special bit (set-user-ID, set-group-ID or sticky)
// shows as `set` with execute and `setNoExec` without it.
char ExecSlot(bool exec, bool special, char set, char setNoExec) {
  // A sticky folder with mode 01777 ends in 't', one with 01776 in 'T'.
  if (special) return exec ? set : setNoExec;
  return exec ? 'x' : '-';
}

char TypeChar(mode_t mode) {
  if (S_ISDIR(mode)) return 'd';
  if (S_ISCHR(mode)) return 'c';
  if (S_ISBLK(mode)) return 'b';
  if (S_ISLNK(mode)) return 'l';
  if (S_ISSOCK(mode)) return 's';
  if (S_ISFIFO(mode)) return 'p';
  return '-';
}

}  // namespace

std::string TypeWord(mode_t mode) {
  std::string w(10, '-');
  w[0] = TypeChar(mode);
  if (mode & S_IRUSR) w[1] = 'r';
  if (mode & S_IWUSR) w[2] = 'w';
  w[3] = ExecSlot(mode & S_IXUSR, mode & S_ISUID, 's', 'S');
  if (mode & S_IRGRP) w[4] = 'r';
  if (mode & S_IWGRP) w[5] = 'w';
  w[6] = ExecSlot(mode & S_IXGRP, mode & S_ISGID, 's', 'S');
  if (mode & S_IROTH) w[7] = 'r';
  if (mode & S_IWOTH) w[8] = 'w';
  w[9] = ExecSlot(mode & S_IXOTH, mode & S_ISVTX, 't', 'T');
  return w;
}

std::string LongName(const struct stat& st, std::string_view name, const timespec& now) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // In seconds: 15,768,000, or 182.5 days.
  constexpr time_t kHalfYear = 4380 * 3600;
  struct tm local;
  localtime_r(&st.st_mtim.tv_sec, &local);

  // Strictly older than now minus half a year, to the nanosecond.
  time_t limitSec = now.tv_sec - kHalfYear;
  // In the limit's own second the nanoseconds decide: with now at 500 ns, a file at 499 is old and
  // one at 500 is not. A time in the future is never old and shows hour and minute.
  bool old = st.st_mtim.tv_sec < limitSec || (st.st_mtim.tv_sec == limitSec && st.st_mtim.tv_nsec < now.tv_nsec);
  char yearOrTime[16];
  if (old) {
    snprintf(yearOrTime, sizeof yearOrTime, "%d", local.tm_year + 1900);
  } else {
    snprintf(yearOrTime, sizeof yearOrTime, "%02d:%02d", local.tm_hour, local.tm_min);
  }

  char line[160];
  // Even the widest values stay below 100 characters, so n is always the length really written.
  // The name is appended afterwards because its length has no such bound.
  int n = snprintf(line, sizeof line, "%s %4llu %-8u %-8u %8lld %s %2d %5s ", TypeWord(st.st_mode).c_str(),
                   static_cast<unsigned long long>(st.st_nlink), st.st_uid, st.st_gid,
                   static_cast<long long>(st.st_size), kMonths[local.tm_mon], local.tm_mday, yearOrTime);
  std::string out(line, static_cast<size_t>(n));
  out.append(name);
  return out;
}

}  // namespace corvane::sftp
