/*
 * Reads files whole, creates directories, writes files by way of WriteAtomic and lists a directory
 * tree as FileInfo records. WalkAllFiles looks up the start and hands it to Walker, which calls
 * itself for subdirectories and gathers the records and the error that stopped it in one result.
 * ReadAll opens the file and leaves the reading to ReadRest, which also serves callers that
 * already hold a descriptor.
 */
#include "system/file/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "formatter/util/time_layout.h"
#include "formatter/util/value.h"
#include "system/file/atomic.h"
#include "system/file/unique_fd.h"

namespace corvane::system::file {
namespace {

// Unicode upper case of a UTF-8 text (invalid bytes stay as they are).
std::string ToUpper(std::string_view s) {
  // Created once and kept for the life of the process. If the locale is missing, the null value
  // makes the loop below convert ASCII letters only.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  mbstate_t in{}, back{};
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80 || utf8 == nullptr) {
      out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
      ++i;
      continue;
    }
    wchar_t wc = 0;
    // mbrtowc and wcrtomb follow the current locale. uselocale switches it for this thread alone,
    // so each way out of this step must put the old one back.
    locale_t old = ::uselocale(utf8);
    size_t n = ::mbrtowc(&wc, s.data() + i, s.size() - i, &in);
    // An invalid or cut-off sequence: one byte is copied and decoding starts afresh at the next,
    // with the state cleared because a failed call leaves it unusable.
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
      ::uselocale(old);
      in = {};
      out.push_back(s[i++]);
      continue;
    }
    char buf[MB_LEN_MAX];
    size_t m = ::wcrtomb(buf, static_cast<wchar_t>(::towupper_l(static_cast<wint_t>(wc), utf8)), &back);
    ::uselocale(old);
    // An upper case that cannot be encoded leaves the original bytes; otherwise "é" (C3 A9)
    // becomes "É" (C3 89).
    if (m == static_cast<size_t>(-1)) {
      out.append(s.substr(i, n));
    } else {
      out.append(buf, m);
    }
    i += n;
  }
  return out;
}

// One pass from left to right that does not look at its own output again: "a///b" with "//"
// replaced by "/" gives "a//b". from must not be empty, or the loop would not advance.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  size_t i = 0;
  for (size_t at; (at = s.find(from, i)) != std::string::npos; i = at + from.size()) {
    out.append(s, i, at - i).append(to);
  }
  return out.append(s, i);
}

FileInfo MakeInfo(const std::string& dir, const std::string& name, const struct stat& st) {
  FileInfo info;
  info.Name = name;
  info.Path = ReplaceAll(ReplaceAll(dir + "/" + name, "\\", "/"), "//", "/");
  info.Byte = st.st_size;
  formatter::util::SizeUnit size = formatter::util::ToSizeUnit(info.Byte);
  info.Size = size.size;
  info.Unit = size.unit;
  info.Mode = ModeString(st.st_mode);
  auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  info.ModTime = formatter::util::FormatTime(std::chrono::time_point_cast<std::chrono::system_clock::duration>(mtime),
                                             formatter::util::kDefaultTimeLayout);
  // "a.tar.gz" gives ".gz", and a name such as ".profile" is an extension as a whole.
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) info.Ext = name.substr(dot);
  return info;
}

// root refers to the caller's string, which must outlive the walker.
struct Walker {
  const std::string& root;
  std::string suffix;  // upper case
  WalkResult result;

  // Walks path (already looked up as st); false when the walk must stop.
  bool Walk(const std::string& path, const std::string& name, const struct stat& st) {
    // st comes from lstat, so a symbolic link counts as a file here even when it leads to a
    // directory; this also keeps link cycles from trapping the walk.
    if (!S_ISDIR(st.st_mode)) {
      if (ToUpper(name).ends_with(suffix)) result.files.push_back(MakeInfo(root, name, st));
      return true;
    }
    // The names are gathered and the directory closed before the walk descends, so that a deep
    // tree does not hold one open descriptor per level.
    std::vector<std::string> names;
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) {
      result.err = Error::FromErrno(errno, "open", path);
      return false;
    }
    // readdir returns null both at the end and on failure; only an errno that was cleared
    // beforehand tells the two apart.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    // Saved at once, since closedir may overwrite errno.
    int readErr = errno;
    ::closedir(d);
    if (readErr != 0) {
      result.err = Error::FromErrno(readErr, "readdirent", path);
      return false;
    }
    // readdir promises no order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string child = path + "/" + n;
      struct stat cst {};
      if (::lstat(child.c_str(), &cst) != 0) {
        result.err = Error::FromErrno(errno, "lstat", child);
        return false;
      }
      if (!Walk(child, n, cst)) return false;
    }
    return true;
  }
};

}  // namespace

void to_json(nlohmann::json& j, const FileInfo& info) {
  j = nlohmann::json{{"name", info.Name},        {"path", info.Path},    {"byte", info.Byte}, {"size", info.Size},
                     {"unit", info.Unit},        {"is_dir", info.IsDir}, {"dir", info.Dir},   {"mode", info.Mode},
                     {"mod_time", info.ModTime}, {"ext", info.Ext}};
}

namespace {

Result<std::string> ReadOnce(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return Error::FromErrno(errno, "open", path);
  return ReadRest(file.Get(), path);
}

}  // namespace

Result<std::string> ReadAll(const std::string& path) {
  // On a network file system (NFS, GlusterFS), a file that another machine replaced by a rename
  // can leave this one's cached name on the old file for a moment; opening or reading it then
  // fails with ESTALE. The name is looked up afresh when asked again, at the latest once the
  // cache's entry times out (a second by default on both).
  constexpr int kTries = 40;
  // 40 tries have 39 pauses between them, 1.95 seconds in total. Success or an error other than
  // ESTALE ends the loop at once.
  constexpr auto kPause = std::chrono::milliseconds(50);
  Result<std::string> content = ReadOnce(path);
  for (int i = 1; i < kTries && !content.Ok() && content.Error().Code() == ESTALE; ++i) {
    std::this_thread::sleep_for(kPause);
    content = ReadOnce(path);
  }
  return content;
}

// Reads from the current offset until read returns 0 and leaves fd open for the caller. An error
// drops what was read so far.
Result<std::string> ReadRest(int fd, const std::string& path) {
  std::string content;
  char buf[16384];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read", path);
    }
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

Error MkdirAll(const std::string& dir) {
  if (dir.empty()) return Error::FromErrno(ENOENT, "mkdir", dir);
  // The search starts at 1 so that a leading "/" does not yield an empty prefix. "/a/b" is handled
  // as "/a", then, with end at npos, as the whole "/a/b".
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    std::string prefix = dir.substr(0, end);
    struct stat st {};
    if (!prefix.empty() && ::stat(prefix.c_str(), &st) != 0) {
      // Another process may create the directory between stat and mkdir, so EEXIST is no failure.
      if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return Error::FromErrno(errno, "mkdir", prefix);
    } else if (!prefix.empty() && !S_ISDIR(st.st_mode)) {
      return Error::FromErrno(ENOTDIR, "mkdir", prefix);
    }
    if (end == std::string::npos) return {};
  }
}

Error WriteDirFile(const std::string& path, std::string_view content) {
  size_t slash = path.rfind('/');
  // The slash stays in dir, so "/x" gives "/", which exists, while "x" gives the empty text that
  // MkdirAll refuses with ENOENT.
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  if (Error err = MkdirAll(dir)) return err;
  return WriteAtomic(path, content, 0666);
}

Result<bool> PathExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only ENOENT means absent; a path that leads through a plain file fails with ENOTDIR and is
  // reported as an error.
  if (errno == ENOENT) return false;
  return Error::FromErrno(errno, "stat", path);
}

WalkResult WalkAllFiles(const std::string& dir, std::string_view suffix) {
  Walker walker{dir, ToUpper(suffix), {}};
  struct stat st {};
  // If dir names a plain file or, without a trailing slash, a symbolic link, the walk consists of
  // that one entry.
  if (::lstat(dir.c_str(), &st) != 0) {
    walker.result.err = Error::FromErrno(errno, "lstat", dir);
    return std::move(walker.result);
  }
  // The base name without trailing slashes: "/a/b//" is cut to "/a/b" and then to "b". It matters
  // only when dir is not a directory, as Walk uses the name just for files.
  size_t slash = dir.find_last_not_of('/');
  std::string base = slash == std::string::npos ? "/" : dir.substr(0, slash + 1);
  base = base.substr(base.rfind('/') == std::string::npos ? 0 : base.rfind('/') + 1);
  walker.Walk(dir, base, st);
  return std::move(walker.result);
}

std::string ModeString(unsigned mode) {
  std::string out;
  if (S_ISDIR(mode)) out.push_back('d');
  if (S_ISLNK(mode)) out.push_back('L');
  if (S_ISBLK(mode) || S_ISCHR(mode)) out.push_back('D');
  if (S_ISFIFO(mode)) out.push_back('p');
  if (S_ISSOCK(mode)) out.push_back('S');
  if (mode & S_ISUID) out.push_back('u');
  if (mode & S_ISGID) out.push_back('g');
  if (S_ISCHR(mode)) out.push_back('c');
  if (mode & S_ISVTX) out.push_back('t');
  // The "-" stands in only when no letter was added: mode 0644 of a plain file gives "-rw-r--r--",
  // but with set-user-ID 4755 gives "urwxr-xr-x". A sticky directory of mode 1777 gives
  // "dtrwxrwxrwx".
  if (out.empty()) out.push_back('-');
  static constexpr char kRwx[] = "rwxrwxrwx";
  // Bit 8 is the owner's read permission and bit 0 the others' execute permission, so 8 - bit
  // walks kRwx from the left.
  for (int bit = 8; bit >= 0; --bit) out.push_back(mode & (1u << bit) ? kRwx[8 - bit] : '-');
  return out;
}

}  // namespace corvane::system::file
