#include "sftp/handlers.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "formatter/util/path.h"
#include "sftp/attrs.h"
#include "sftp/kinds.h"
#include "sftp/path.h"
#include "sftp/protocol.h"
#include "sftp/staging.h"
#include "sftp/status.h"
#include "sftp/wire.h"
#include "system/file/descriptors.h"

namespace corvane::sftp {

using system::file::UniqueFd;

namespace {

// Entries per READDIR reply.
constexpr size_t kReaddirBatch = 128;

Packet Ok(const Request& req) { return StatusPacket(req.id, kFxOk, ""); }
Packet Fail(const Request& req, const Error& err) { return StatusFromError(req.id, err); }
Packet FailErrno(const Request& req, const char* op, const std::string& path) {
  return Fail(req, Error::FromErrno(errno, op, path));
}
Packet BadHandle(const Request& req) { return Fail(req, Error::FromErrno(EBADF)); }
// A refusal goes to the client as it is: of a path whose links lead out of the root, of what
// the account's permissions do not allow.
bool Refusal(const Error& err) { return err.Is(ErrOutsideRoot()) || err.Is(ErrPermissionDenied()); }
// The failure of a call on one path: "op path: description", or a refusal as it is.
Error OnPath(const Error& err, const char* op, const std::string& path) {
  return Refusal(err) ? err : Error::FromErrno(err.Code(), op, path);
}
// Likewise for the calls on two paths, rename and symlink.
Error OnPaths(const Error& err, const char* op, const std::string& from, const std::string& to) {
  return Refusal(err) ? err : TwoPathError(op, from, to, err.Code());
}
// The refusal of an OPEN of something that is neither a regular file nor a folder.
Error ErrNotRegular(const std::string& path) { return Error("open " + path + ": not a regular file"); }
// A failure to read directory entries names no path.
Packet FailReaddir(const Request& req, int errnum) {
  return Fail(req, Error("readdirent: " + Error::FromErrno(errnum).Message()));
}

Packet AttrsReply(const Request& req, const struct stat& st) { return AttrsPacket(req.id, st); }

// A NAME reply with one entry whose name and long name are text, without attributes.
Packet SingleNameReply(const Request& req, const std::string& text) {
  PacketBuilder b(kFxpName, 16 + 2 * text.size());
  b.U32(req.id).U32(1).String(text).String(text);
  AppendEmptyAttrs(b);
  return b.Finish();
}

// The name under /proc by which path-taking calls reach the very file that fd refers to, even
// one opened with O_PATH.
std::string ProcPath(const UniqueFd& fd) { return "/proc/self/fd/" + std::to_string(fd.Get()); }

// Replies with a new handle for what opener() opens for req. A session at its cap of handles
// opens nothing, so that an OPEN that would create or truncate changes nothing. A file that
// would take one of the descriptors the process keeps in reserve is closed again: every
// session shares them, and logins need them. Only regular files and folders are served: the
// others (FIFOs, devices, sockets) are refused before anything reads or writes them.
//
// quota: the account's, for a file opened for writing (before: its size before the open).
// staged: the upload that opener's file is, written under a hidden name.
template <class OpenFn>
Packet NewHandle(HandleTable& handles, const Request& req, OpenFile::Kind kind, bool append, OpenFn opener,
                 std::shared_ptr<Quota> quota = nullptr, int64_t before = 0,
                 std::unique_ptr<StagedUpload> staged = nullptr) {
  if (handles.Full()) return Fail(req, Error::FromErrno(EMFILE, "open", req.path));
  Result<UniqueFd> fd = opener();
  if (!fd.Ok()) return Fail(req, OnPath(fd.Error(), "open", req.path));
  if (system::file::InDescriptorReserve(fd.Value().Get(), system::file::Claim::kFile)) {
    return Fail(req, Error::FromErrno(EMFILE, "open", req.path));
  }
  struct stat st;
  if (fstat(fd.Value().Get(), &st) != 0) return FailErrno(req, "open", req.path);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Fail(req, ErrNotRegular(req.path));
  const HandleFile file{{st.st_dev, st.st_ino}, append};
  if (quota && S_ISREG(st.st_mode)) {
    quota->Opened(file.id, before, st.st_size);
  } else {
    quota = nullptr;
  }
  std::string handle =
      handles.Add(std::make_shared<OpenFile>(fd.Value().Release(), req.path, kind, file, std::move(quota), std::move(staged)));
  return PacketBuilder(kFxpHandle, 8 + handle.size()).U32(req.id).String(handle).Finish();
}

// OPEN for an account with permissions. What it would do decides the right it needs in the
// folder that holds the file: "download" to read, "overwrite" to write a file that exists,
// "upload" to create one. The file found is opened through the very descriptor checked; one
// created is made where none was, never replacing a file made in between.
Result<UniqueFd> OpenAllowed(const Files& f, const Request& req, int flags) {
  const Rights reading = (req.pflags & kOpenRead) ? right::kDownload : 0;
  Result<UniqueFd> found = f.resolver.Open(req.path, O_PATH);
  if (found.Ok()) {
    if ((flags & O_CREAT) && (flags & O_EXCL)) return Error::FromErrno(EEXIST);
    const Rights writing = (req.pflags & kOpenWrite) ? right::kOverwrite : 0;
    if (Error denied = f.access.Holding(reading | writing, found.Value().Get())) return denied;
    UniqueFd fd(open(ProcPath(found.Value()).c_str(), (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC));
    if (!fd) return Error::FromErrno(errno);
    return fd;
  }
  if (found.Error().Code() != ENOENT || !(flags & O_CREAT)) return found.Error();
  Result<Place> at = f.resolver.Locate(req.path);
  if (!at.Ok()) return at.Error();
  if (Error denied = f.access.Holding(right::kUpload | reading, at.Value())) return denied;
  UniqueFd fd(openat(at.Value().Dir(), at.Value().Name(), flags | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return Error::FromErrno(errno);
  return fd;
}

// For an account with atomic uploads, an OPEN that makes a file or truncates one: the upload
// written under a hidden name beside it (see StagedUpload), with the rights OpenAllowed would
// ask. Null when the file is written in place as usual: one that exists and is opened without
// TRUNC (a resumed or appended upload), and a name that is a link or not a regular file.
Result<std::unique_ptr<StagedUpload>> BeginStaged(const Files& f, const Request& req, int flags) {
  Result<Place> at = f.resolver.Locate(req.path);
  if (!at.Ok()) return at.Error();
  struct stat was;
  const bool exists = fstatat(at.Value().Dir(), at.Value().Name(), &was, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return Error::FromErrno(errno);
  if (exists && (flags & O_CREAT) && (flags & O_EXCL)) return Error::FromErrno(EEXIST);
  if (exists ? !S_ISREG(was.st_mode) || !(flags & O_TRUNC) : !(flags & O_CREAT)) return std::unique_ptr<StagedUpload>();
  const Rights reading = (req.pflags & kOpenRead) ? right::kDownload : 0;
  if (Error denied = f.access.Holding((exists ? right::kOverwrite : right::kUpload) | reading, at.Value())) return denied;
  // A file replaced keeps its permissions exactly, as one truncated in place would.
  const mode_t mode = exists ? was.st_mode & 07777 : 0644;
  return StagedUpload::Begin(std::move(at).Value(), flags & (O_ACCMODE | O_APPEND), mode, exists);
}

// DATA is built in place: the file's bytes are read straight into the reply buffer. With
// RWF_NOWAIT the read gives up, and returns nothing, as soon as it would wait for the disk.
std::optional<Packet> ReadWith(HandleTable& handles, uint32_t maxRead, Request& req, int flags) {
  auto file = handles.Get(req.handle);
  if (!file) return BadHandle(req);
  // A file offset is signed: past 2^63 it would turn negative, and preadv2 reads from the
  // descriptor's own position at -1.
  if (req.offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return Fail(req, Error::FromErrno(EINVAL, "read", file->Name()));
  }
  constexpr size_t kHeader = 4 + 1 + 4 + 4;
  const size_t want = std::min(req.length, maxRead);
  Packet reply(kHeader + want);
  size_t got = 0;
  while (got < want) {
    iovec into{reply.data() + kHeader + got, want - got};
    ssize_t n = preadv2(file->Fd(), &into, 1, static_cast<off_t>(req.offset + got), flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN: not all in the page cache; EOPNOTSUPP: the file system cannot tell.
      if ((flags & RWF_NOWAIT) != 0 && (errno == EAGAIN || errno == EOPNOTSUPP)) return std::nullopt;
      return FailErrno(req, "read", file->Name());
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0 && want > 0) return Fail(req, ErrEof());
  file->CountRead(got);
  reply.resize(kHeader + got);
  PutU32(reply.data(), static_cast<uint32_t>(reply.size() - 4));
  reply[4] = kFxpData;
  PutU32(reply.data() + 5, req.id);
  PutU32(reply.data() + 9, static_cast<uint32_t>(got));
  return reply;
}

// Attribute values of SETSTAT and FSETSTAT, in the draft's order. A group whose bytes run
// short, and every group after it, is missing.
struct AttrValues {
  uint64_t size = 0;
  uint32_t uid = 0, gid = 0, permissions = 0, atime = 0, mtime = 0;
  bool sizeOk = false, ownerOk = false, permissionsOk = false, timesOk = false;

  AttrValues(uint32_t flags, std::span<const uint8_t> bytes) {
    WireReader r(bytes);
    bool ok = true;
    if (flags & kAttrSize) ok = sizeOk = r.U64(size);
    if (ok && (flags & kAttrUidGid)) ok = ownerOk = r.U32(uid) && r.U32(gid);
    if (ok && (flags & kAttrPermissions)) ok = permissionsOk = r.U32(permissions);
    if (ok && (flags & kAttrAcModTime)) timesOk = r.U32(atime) && r.U32(mtime);
  }
};

// The rights a change of attributes needs where the file lies: a new size is an overwrite
// (unless sizeFree: a handle opened for writing may set its size), the others chmod.
Rights RightsToChange(uint32_t attrFlags, bool sizeFree) {
  Rights needed = 0;
  if ((attrFlags & kAttrSize) && !sizeFree) needed |= right::kOverwrite;
  if (attrFlags & (kAttrPermissions | kAttrAcModTime | kAttrUidGid)) needed |= right::kChmod;
  return needed;
}

// A truncation by call of the file that statFd refers to, under quota (when not null): one that
// would pass it fails with EDQUOT, and the usage follows only a truncation that happened.
template <class Call>
int TruncateCounted(Quota* quota, int statFd, off_t size, Call call) {
  struct stat st;
  if (quota == nullptr || fstat(statFd, &st) != 0) return call();
  const FileId id{st.st_dev, st.st_ino};
  if (!quota->Resize(id, st.st_size, size)) {
    errno = EDQUOT;
    return -1;
  }
  const int rc = call();
  if (rc != 0) {
    const int err = errno;
    quota->Resize(id, size, st.st_size, false);
    errno = err;
  }
  return rc;
}

// Takes one new entry of the quota (when there is one) for a request that makes it, and gives
// it back unless the request succeeds.
class NewEntry {
 public:
  NewEntry(Quota* quota, int64_t bytes) : quota_(quota), bytes_(bytes) {}
  ~NewEntry() {
    if (taken_ && !made_) quota_->Release(bytes_, 1);
  }
  // False when the entry would pass the quota.
  bool Take() { return quota_ == nullptr || (taken_ = quota_->Take(bytes_, 1)); }
  void Made() { made_ = true; }

 private:
  Quota* quota_;
  int64_t bytes_;
  bool taken_ = false;
  bool made_ = false;
};

// Applies the attribute groups in the order size, permissions, times, owner; each is applied
// on its own and the reply reports the last one set, so a later success hides an earlier failure.
template <class Truncate, class Chmod, class Chtimes, class Chown>
Packet ApplyAttrs(const Request& req, const std::string& name, Truncate truncateFn, Chmod chmodFn, Chtimes chtimesFn,
                  Chown chownFn) {
  const uint32_t flags = req.attrFlags;
  AttrValues v(flags, req.Data());
  auto step = [&](bool ok, const char* op, auto&& apply) {
    if (!ok) return ErrShortPacket();
    return apply() == 0 ? Error() : Error::FromErrno(errno, op, name);
  };
  Error last;
  if (flags & kAttrSize) last = step(v.sizeOk, "truncate", [&] { return truncateFn(static_cast<off_t>(v.size)); });
  if (flags & kAttrPermissions) last = step(v.permissionsOk, "chmod", [&] { return chmodFn(v.permissions & 0777); });
  if (flags & kAttrAcModTime) {
    last = step(v.timesOk, "chtimes", [&] {
      const timespec times[2] = {{static_cast<time_t>(v.atime), 0}, {static_cast<time_t>(v.mtime), 0}};
      return chtimesFn(times);
    });
  }
  if (flags & kAttrUidGid) last = step(v.ownerOk, "chown", [&] { return chownFn(v.uid, v.gid); });
  return Fail(req, last);
}

// RENAME and posix-rename: an existing directory at the new path is never replaced.
Error RenamePaths(const Files& f, const std::string& from, const std::string& to) {
  Result<Place> source = f.resolver.Locate(from);
  if (!source.Ok()) return OnPaths(source.Error(), "rename", from, to);
  Result<Place> dest = f.resolver.Locate(to);
  if (!dest.Ok()) return OnPaths(dest.Error(), "rename", from, to);
  const Place& a = source.Value();
  const Place& b = dest.Value();
  if (Error denied = f.access.Holding(right::kRename, a)) return denied;
  if (Error denied = f.access.Holding(right::kRename, b)) return denied;
  struct stat st;
  if (fstatat(b.Dir(), b.Name(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    return TwoPathError("rename", from, to, fstatat(a.Dir(), a.Name(), &st, AT_SYMLINK_NOFOLLOW) != 0 ? errno : EEXIST);
  }
  // A name replaced at the new path goes, unless it names the very file renamed (then the
  // system changes nothing).
  std::optional<NamedFile> replaced = f.quota ? NamedFileAt(b.Dir(), b.Name()) : std::nullopt;
  if (replaced) {
    std::optional<NamedFile> moved = NamedFileAt(a.Dir(), a.Name());
    if (moved && moved->file == replaced->file) replaced.reset();
  }
  if (renameat(a.Dir(), a.Name(), b.Dir(), b.Name()) != 0) return TwoPathError("rename", from, to, errno);
  if (replaced) f.quota->Removed(replaced->file, replaced->size, replaced->lastName);
  return Error();
}

// statvfs and fstatvfs: the figures of the file system that holds fd; under a quota, the
// quota's instead, as the account sees its room: its size the quota, its use the usage.
Packet StatVfsOf(const Request& req, int fd, Quota* quota) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return Fail(req, Error::FromErrno(errno));
  if (quota) {
    const Usage used = quota->Used();
    const uint64_t unit = fs.f_frsize > 0 ? static_cast<uint64_t>(fs.f_frsize) : 1;
    if (quota->MaxBytes() > 0) {
      fs.f_blocks = (quota->MaxBytes() + unit - 1) / unit;
      const uint64_t usedBlocks = (static_cast<uint64_t>(std::max<int64_t>(used.bytes, 0)) + unit - 1) / unit;
      fs.f_bfree = fs.f_bavail = fs.f_blocks > usedBlocks ? fs.f_blocks - usedBlocks : 0;
    }
    if (quota->MaxFiles() > 0) {
      fs.f_files = quota->MaxFiles();
      const uint64_t usedFiles = static_cast<uint64_t>(std::max<int64_t>(used.files, 0));
      fs.f_ffree = fs.f_files > usedFiles ? fs.f_files - usedFiles : 0;
    }
  }
  PacketBuilder b(kFxpExtendedReply, 96);
  b.U32(req.id)
      .U64(static_cast<uint64_t>(fs.f_bsize))
      .U64(static_cast<uint64_t>(fs.f_frsize))
      .U64(fs.f_blocks)
      .U64(fs.f_bfree)
      .U64(fs.f_bavail)
      .U64(fs.f_files)
      .U64(fs.f_ffree)
      .U64(fs.f_ffree)
      .U64(0)
      .U64(static_cast<uint64_t>(fs.f_flags))
      .U64(static_cast<uint64_t>(fs.f_namelen));
  return b.Finish();
}


// The most bytes one execution of a copy-data copies: then it lets the requests queued for
// its worker go first, and goes on after them.
constexpr uint64_t kCopySlice = 4 << 20;

// Copies up to n bytes from in at *inAt to out at *outAt with read and write, for files that
// copy_file_range cannot copy between; advances both offsets. The bytes copied, 0 at the end
// of in, -1 with errno set (*failedOp the call that failed).
ssize_t CopyByHand(int in, off_t* inAt, int out, off_t* outAt, size_t n, const char** failedOp) {
  static constexpr size_t kChunk = 256 * 1024;
  std::vector<uint8_t> buf(std::min(n, kChunk));
  ssize_t got;
  do got = pread(in, buf.data(), buf.size(), *inAt);
  while (got < 0 && errno == EINTR);
  if (got <= 0) {
    *failedOp = "read";
    return got;
  }
  for (ssize_t put = 0; put < got;) {
    const ssize_t w = pwrite(out, buf.data() + put, static_cast<size_t>(got - put), *outAt + put);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      *failedOp = "write";
      return -1;
    }
    put += w;
  }
  *inAt += got;
  *outAt += got;
  return got;
}

// The bytes a copy-data reads: [offset, end), up to the file's end when its length is 0.
uint64_t CopyEnd(const Request& req, int fd) {
  if (req.copyLength != 0) return req.offset + std::min(req.copyLength, UINT64_MAX - req.offset);
  struct stat st;
  return fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > req.offset ? static_cast<uint64_t>(st.st_size)
                                                                                  : req.offset;
}

// One slice of a copy-data: the reply once the copy is done or failed, empty while bytes remain.
// copy_file_range copies inside the kernel (or shares the blocks, where the file system can);
// between files it cannot copy between, or for a destination opened to append, the bytes go
// through a buffer.
Packet CopySlice(HandleTable& handles, Request& req) {
  auto from = handles.Get(req.handle);
  if (!from) return BadHandle(req);
  auto to = handles.Get(req.handle2);
  if (!to) return BadHandle(req);
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  if (req.offset > kMaxOffset || req.offset2 > kMaxOffset) return Fail(req, Error::FromErrno(EINVAL));
  if (req.copied == 0 && req.handle == req.handle2) {
    // Within one handle, a copy may not write bytes it is still to read.
    const uint64_t length = CopyEnd(req, from->Fd()) - req.offset;
    if (length > 0 && req.offset < req.offset2 + length && req.offset2 < req.offset + length) {
      return Fail(req, Error::FromErrno(EINVAL));
    }
  }
  off_t inAt = static_cast<off_t>(req.offset + req.copied);
  off_t outAt = static_cast<off_t>(req.offset2 + req.copied);
  uint64_t slice = kCopySlice;
  if (req.copyLength != 0) slice = std::min(slice, req.copyLength - req.copied);
  bool byHand = false;
  while (slice > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(slice, kCopySlice));
    if (Quota* quota = to->GetQuota()) {
      // The bytes this step can copy, which the destination may grow by.
      const uint64_t readable = CopyEnd(req, from->Fd()) - std::min<uint64_t>(CopyEnd(req, from->Fd()), inAt);
      if (!quota->Grow(to->File().id, static_cast<uint64_t>(outAt) + std::min<uint64_t>(n, readable))) {
        to->WriteFailed();
        return Fail(req, ErrQuotaExceeded("write", to->Name()));
      }
    }
    const char* failedOp = "copy";
    ssize_t got = -1;
    if (!byHand) {
      got = copy_file_range(from->Fd(), &inAt, to->Fd(), &outAt, n, 0);
      // Between file systems, on one that cannot, or to an appending destination: by hand.
      if (got < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                      errno == EBADF)) {
        byHand = true;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
    } else {
      got = CopyByHand(from->Fd(), &inAt, to->Fd(), &outAt, n, &failedOp);
    }
    if (got < 0) {
      const bool reading = std::string_view(failedOp) == "read";
      if (!reading) to->WriteFailed();
      return FailErrno(req, failedOp, reading ? from->Name() : to->Name());
    }
    if (got == 0) return Ok(req);  // the end of the file read from
    req.copied += static_cast<uint64_t>(got);
    slice -= static_cast<uint64_t>(got);
  }
  if (req.copyLength != 0 && req.copied == req.copyLength) return Ok(req);
  return Packet();
}

// The name of each id as a string on the wire, one after the other, as the host knows it; an
// unknown id gets the empty name.
template <class Lookup>
std::string NameList(const std::vector<uint32_t>& ids, Lookup lookup) {
  std::string list;
  for (uint32_t id : ids) {
    const std::string name = lookup(id);
    uint8_t length[4];
    PutU32(length, static_cast<uint32_t>(name.size()));
    list.append(reinterpret_cast<const char*>(length), 4).append(name);
  }
  return list;
}

// The name that lookup (getpwuid_r or getgrgid_r) finds for id; empty when the host knows none.
template <class Entry, class Lookup, class NameOf>
std::string NameById(uint32_t id, Lookup lookup, NameOf nameOf) {
  std::vector<char> buf(1024);
  for (;;) {
    Entry entry, *found = nullptr;
    const int err = lookup(id, &entry, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    return err == 0 && found != nullptr ? std::string(nameOf(*found)) : std::string();
  }
}

std::string UserName(uint32_t uid) {
  return NameById<struct passwd>(uid, getpwuid_r, [](const struct passwd& p) { return p.pw_name; });
}

std::string GroupName(uint32_t gid) {
  return NameById<struct group>(gid, getgrgid_r, [](const struct group& g) { return g.gr_name; });
}

}  // namespace

namespace handlers {

Packet Init(Files&, Request&) {
  PacketBuilder b(kFxpVersion, 512);
  b.U32(3);
  for (const Announcement& ext : Announcements()) b.String(ext.name).String(ext.version);
  return b.Finish();
}

Packet Stat(Files& f, Request& req) {
  Result<UniqueFd> file = f.resolver.Open(req.path, O_PATH);
  if (!file.Ok()) return Fail(req, OnPath(file.Error(), "stat", req.path));
  if (Error denied = f.access.Look(file.Value().Get())) return Fail(req, denied);
  struct stat st;
  if (fstat(file.Value().Get(), &st) != 0) return FailErrno(req, "stat", req.path);
  return AttrsReply(req, st);
}

Packet Lstat(Files& f, Request& req) {
  Result<Place> at = f.resolver.Locate(req.path);
  if (!at.Ok()) return Fail(req, OnPath(at.Error(), "lstat", req.path));
  if (Error denied = f.access.Look(at.Value())) return Fail(req, denied);
  struct stat st;
  if (fstatat(at.Value().Dir(), at.Value().Name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return FailErrno(req, "lstat", req.path);
  }
  return AttrsReply(req, st);
}

Packet Fstat(Files& f, Request& req) {
  auto file = f.handles.Get(req.handle);
  if (!file) return BadHandle(req);
  struct stat st;
  if (fstat(file->Fd(), &st) != 0) return FailErrno(req, "stat", file->Name());
  return AttrsReply(req, st);
}

Packet Open(Files& f, Request& req) {
  int flags;
  switch (req.pflags & (kOpenRead | kOpenWrite)) {
    case kOpenRead | kOpenWrite: flags = O_RDWR; break;
    case kOpenWrite: flags = O_WRONLY; break;
    case kOpenRead: flags = O_RDONLY; break;
    default: return Fail(req, Error::FromErrno(EINVAL));
  }
  if (req.pflags & kOpenAppend) flags |= O_APPEND;
  if (req.pflags & kOpenCreat) flags |= O_CREAT;
  if (req.pflags & kOpenTrunc) flags |= O_TRUNC;
  if (req.pflags & kOpenExcl) flags |= O_EXCL;
  const auto kind = req.pflags & kOpenWrite ? OpenFile::Kind::kWriteFile : OpenFile::Kind::kReadFile;
  // Opened without waiting, which only a FIFO or a device would do (for a writer or reader at
  // its other end): those are refused once open, and a regular file goes on blocking as usual.
  auto opener = [&]() -> Result<UniqueFd> {
    Result<UniqueFd> fd =
        f.access.Unlimited() ? f.resolver.Open(req.path, flags | O_NONBLOCK, 0644) : OpenAllowed(f, req, flags | O_NONBLOCK);
    if (fd.Ok()) (void)fcntl(fd.Value().Get(), F_SETFL, flags & O_APPEND);
    return fd;
  };
  const bool append = (flags & O_APPEND) != 0;
  std::unique_ptr<StagedUpload> staged;
  if (f.atomicUploads && (req.pflags & kOpenWrite) && (flags & (O_CREAT | O_TRUNC))) {
    // The usage is counted before the hidden file exists: a count under way could find it,
    // and the entry taken for it below would count it twice.
    if (f.quota) (void)f.quota->Used();
    Result<std::unique_ptr<StagedUpload>> begun = BeginStaged(f, req, flags);
    if (!begun.Ok()) return Fail(req, OnPath(begun.Error(), "open", req.path));
    staged = std::move(begun).Value();
  }
  UniqueFd hidden = staged ? staged->TakeFile() : UniqueFd();
  auto open = [&]() -> Result<UniqueFd> { return hidden ? Result<UniqueFd>(std::move(hidden)) : opener(); };
  if (!f.quota || !(req.pflags & kOpenWrite)) {
    return NewHandle(f.handles, req, kind, append, open, nullptr, 0, std::move(staged));
  }
  // Under a quota: a file made (a staged upload's hidden one too) takes one of its files, and
  // the size it had counts from there.
  struct stat was {};
  Result<UniqueFd> found = staged ? Result<UniqueFd>(Error()) : f.resolver.Open(req.path, O_PATH);
  const bool existed = found.Ok() && fstat(found.Value().Get(), &was) == 0;
  const bool makes = staged || (!existed && (flags & O_CREAT));
  if (makes && !f.quota->Take(0, 1)) return Fail(req, ErrQuotaExceeded("open", req.path));
  Packet reply = NewHandle(f.handles, req, kind, append, open, f.quota, existed && S_ISREG(was.st_mode) ? was.st_size : 0,
                           std::move(staged));
  std::optional<ReplyHeader> header = ReadReplyHeader(reply);
  if (makes && (!header || header->type != kFxpHandle)) f.quota->Release(0, 1);
  return reply;
}

Packet Opendir(Files& f, Request& req) {
  Result<UniqueFd> found = f.resolver.Open(req.path, O_PATH);
  if (!found.Ok()) return Fail(req, OnPath(found.Error(), "stat", req.path));
  struct stat st;
  if (fstat(found.Value().Get(), &st) != 0) return FailErrno(req, "stat", req.path);
  if (!S_ISDIR(st.st_mode)) return Fail(req, Error::FromErrno(ENOTDIR, "", req.path));
  if (Error denied = f.access.InFolder(right::kList, found.Value().Get())) return Fail(req, denied);
  // Opened for reading through the descriptor found, so that it is the folder checked.
  return NewHandle(f.handles, req, OpenFile::Kind::kDirectory, false, [&]() -> Result<UniqueFd> {
    UniqueFd dir(open(ProcPath(found.Value()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Error::FromErrno(errno);
    return dir;
  });
}

Packet Close(Files& f, Request& req) { return Fail(req, f.handles.Close(req.handle)); }

Packet Read(Files& f, Request& req) { return *ReadWith(f.handles, f.maxReadLength, req, 0); }

Packet Write(Files& f, Request& req) {
  auto file = f.handles.Get(req.handle);
  if (!file) return BadHandle(req);
  std::span<const uint8_t> data = req.Data();
  if (Quota* quota = file->GetQuota()) {
    uint64_t end = req.offset + data.size();
    struct stat st;
    if (file->File().append && fstat(file->Fd(), &st) == 0) end = static_cast<uint64_t>(st.st_size) + data.size();
    if (!quota->Grow(file->File().id, end)) {
      file->WriteFailed();
      return Fail(req, ErrQuotaExceeded("write", file->Name()));
    }
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = pwrite(file->Fd(), data.data() + done, data.size() - done, static_cast<off_t>(req.offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      Packet failed = FailErrno(req, "write", file->Name());
      file->WriteFailed();
      file->CountWritten(done);
      return failed;
    }
    done += static_cast<size_t>(n);
  }
  file->CountWritten(done);
  return Ok(req);
}

Packet Readdir(Files& f, Request& req) {
  auto file = f.handles.Get(req.handle);
  if (!file) return BadHandle(req);
  DIR* dir = file->Dir();
  if (!dir) return FailReaddir(req, errno);

  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  PacketBuilder b(kFxpName, 8192);
  b.U32(req.id);
  const size_t countAt = b.Size();
  b.U32(0);
  uint32_t count = 0;
  std::vector<std::string> names;
  // Names that vanish between listing and lstat are skipped; a batch is only empty at the end.
  while (count == 0) {
    names.clear();
    while (names.size() < kReaddirBatch) {
      errno = 0;
      const dirent* entry = readdir(dir);
      if (!entry) {
        if (errno != 0) return FailReaddir(req, errno);
        break;
      }
      if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
      names.emplace_back(entry->d_name);
    }
    if (names.empty()) return Fail(req, ErrEof());
    for (const std::string& name : names) {
      struct stat st;
      if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return FailErrno(req, "lstat", file->Name() + "/" + name);
      }
      b.String(name).String(LongName(st, name, now));
      AppendAttrs(b, st);
      ++count;
    }
  }
  b.PatchU32(countAt, count);
  return b.Finish();
}

Packet Setstat(Files& f, Request& req) {
  Result<UniqueFd> file = f.resolver.Open(req.path, O_PATH);
  if (!file.Ok() && file.Error().Is(ErrOutsideRoot())) return Fail(req, file.Error());
  if (file.Ok()) {
    if (Error denied = f.access.Holding(RightsToChange(req.attrFlags, false), file.Value().Get())) {
      return Fail(req, denied);
    }
  }
  // Each change goes to the file found, by its name under /proc; a file not found fails each
  // change with the reason.
  const std::string p = file.Ok() ? ProcPath(file.Value()) : "";
  auto onFile = [&](auto&& call) {
    if (file.Ok()) return call(p.c_str());
    errno = file.Error().Code();
    return -1;
  };
  return ApplyAttrs(
      req, req.path,
      [&](off_t size) {
        return onFile([&](const char* at) {
          return TruncateCounted(f.quota.get(), file.Value().Get(), size, [&] { return truncate(at, size); });
        });
      },
      [&](mode_t mode) { return onFile([&](const char* at) { return chmod(at, mode); }); },
      [&](const timespec* times) { return onFile([&](const char* at) { return utimensat(AT_FDCWD, at, times, 0); }); },
      [&](uid_t uid, gid_t gid) { return onFile([&](const char* at) { return chown(at, uid, gid); }); });
}

Packet Fsetstat(Files& f, Request& req) {
  auto file = f.handles.Get(req.handle);
  if (!file) return BadHandle(req);
  const int fd = file->Fd();
  if (Error denied = f.access.Holding(RightsToChange(req.attrFlags, true), fd)) return Fail(req, denied);
  // Through the descriptor: the name it was opened with may lead elsewhere by now.
  return ApplyAttrs(
      req, file->Name(),
      [&](off_t size) { return TruncateCounted(f.quota.get(), fd, size, [&] { return ftruncate(fd, size); }); },
      [&](mode_t mode) { return fchmod(fd, mode); },
      [&](const timespec* times) { return futimens(fd, times); },
      [&](uid_t uid, gid_t gid) { return fchown(fd, uid, gid); });
}

// REMOVE and RMDIR alike: a file first, then an empty directory.
Packet Remove(Files& f, Request& req) {
  const std::string path = CleanAbsPath(req.path);
  Result<Place> at = f.resolver.Locate(path);
  if (!at.Ok()) return Fail(req, OnPath(at.Error(), "remove", path));
  if (!f.access.Unlimited()) {
    struct stat st;
    const bool folder = fstatat(at.Value().Dir(), at.Value().Name(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    if (Error denied = f.access.Holding(folder ? right::kRmdir : right::kDelete, at.Value())) return Fail(req, denied);
  }
  const std::optional<NamedFile> held = f.quota ? NamedFileAt(at.Value().Dir(), at.Value().Name()) : std::nullopt;
  auto removed = [&] {
    if (held) f.quota->Removed(held->file, held->size, held->lastName);
    return Ok(req);
  };
  if (unlinkat(at.Value().Dir(), at.Value().Name(), 0) == 0) return removed();
  const int fileErr = errno;
  if (unlinkat(at.Value().Dir(), at.Value().Name(), AT_REMOVEDIR) == 0) return removed();
  const int dirErr = errno;
  return Fail(req, Error::FromErrno(dirErr == ENOTDIR ? fileErr : dirErr, "remove", path));
}

Packet Mkdir(Files& f, Request& req) {
  const std::string path = CleanAbsPath(req.path);
  Result<Place> at = f.resolver.Locate(path);
  if (!at.Ok()) return Fail(req, OnPath(at.Error(), "mkdir", path));
  if (Error denied = f.access.Holding(right::kMkdir, at.Value())) return Fail(req, denied);
  NewEntry entry(f.quota.get(), 0);
  if (!entry.Take()) return Fail(req, ErrQuotaExceeded("mkdir", path));
  if (mkdirat(at.Value().Dir(), at.Value().Name(), 0755) != 0) return FailErrno(req, "mkdir", path);
  entry.Made();
  return Ok(req);
}

Packet Rename(Files& f, Request& req) {
  return Fail(req, RenamePaths(f, CleanAbsPath(req.path), CleanAbsPath(req.path2)));
}

// The target is stored as text; whatever later follows the link is checked then.
Packet Symlink(Files& f, Request& req) {
  Result<Place> at = f.resolver.Locate(req.path2);
  if (!at.Ok()) return Fail(req, OnPaths(at.Error(), "symlink", req.path, req.path2));
  if (Error denied = f.access.Holding(right::kSymlink, at.Value())) return Fail(req, denied);
  NewEntry entry(f.quota.get(), 0);
  if (!entry.Take()) return Fail(req, TwoPathError("symlink", req.path, req.path2, EDQUOT));
  if (symlinkat(req.path.c_str(), at.Value().Dir(), at.Value().Name()) != 0) {
    return Fail(req, TwoPathError("symlink", req.path, req.path2, errno));
  }
  entry.Made();
  return Ok(req);
}

Packet Readlink(Files& f, Request& req) {
  Result<Place> at = f.resolver.Locate(req.path);
  if (!at.Ok()) return Fail(req, OnPath(at.Error(), "readlink", req.path));
  if (Error denied = f.access.Look(at.Value())) return Fail(req, denied);
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = readlinkat(at.Value().Dir(), at.Value().Name(), target.data(), target.size());
    if (n < 0) return FailErrno(req, "readlink", req.path);
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return SingleNameReply(req, target);
    }
    target.resize(target.size() * 2);
  }
}

Packet Realpath(Files&, Request& req) {
  Result<std::string> abs = formatter::util::AbsPath(req.path);
  if (!abs.Ok()) return Fail(req, abs.Error());
  return SingleNameReply(req, abs.Value());
}

Packet StatVfs(Files& f, Request& req) {
  Result<UniqueFd> file = f.resolver.Open(req.path, O_PATH);
  if (!file.Ok()) return Fail(req, file.Error());
  return StatVfsOf(req, file.Value().Get(), f.quota.get());
}

Packet PosixRename(Files& f, Request& req) { return Fail(req, RenamePaths(f, req.path, req.path2)); }

Packet FstatVfs(Files& f, Request& req) {
  auto file = f.handles.Get(req.handle);
  if (!file) return BadHandle(req);
  return StatVfsOf(req, file->Fd(), f.quota.get());
}

// link(2): a link at the new path to what the old path names, a final link itself not followed;
// an existing new path is never replaced.
Packet Hardlink(Files& f, Request& req) {
  Result<Place> source = f.resolver.Locate(req.path);
  if (!source.Ok()) return Fail(req, OnPaths(source.Error(), "link", req.path, req.path2));
  Result<Place> dest = f.resolver.Locate(req.path2);
  if (!dest.Ok()) return Fail(req, OnPaths(dest.Error(), "link", req.path, req.path2));
  if (Error denied = f.access.Holding(right::kSymlink, dest.Value())) return Fail(req, denied);
  NewEntry entry(f.quota.get(), 0);  // a second name of a file: its bytes count once
  if (!entry.Take()) return Fail(req, TwoPathError("link", req.path, req.path2, EDQUOT));
  if (linkat(source.Value().Dir(), source.Value().Name(), dest.Value().Dir(), dest.Value().Name(), 0) != 0) {
    return Fail(req, TwoPathError("link", req.path, req.path2, errno));
  }
  entry.Made();
  return Ok(req);
}

Packet Fsync(Files& f, Request& req) {
  auto file = f.handles.Get(req.handle);
  if (!file) return BadHandle(req);
  if (fsync(file->Fd()) != 0) return FailErrno(req, "fsync", file->Name());
  return Ok(req);
}

// SETSTAT of the name itself: a final link is changed, not what it leads to, where Linux can
// (times and owner); what it cannot do to a link (its mode, its size) fails with its error.
Packet Lsetstat(Files& f, Request& req) {
  Result<Place> at = f.resolver.Locate(req.path);
  if (!at.Ok() && at.Error().Is(ErrOutsideRoot())) return Fail(req, at.Error());
  if (at.Ok()) {
    if (Error denied = f.access.Holding(RightsToChange(req.attrFlags, false), at.Value())) return Fail(req, denied);
  }
  // A name not found fails each change with the reason.
  auto onName = [&](auto&& call) {
    if (at.Ok()) return call(at.Value().Dir(), at.Value().Name());
    errno = at.Error().Code();
    return -1;
  };
  return ApplyAttrs(
      req, req.path,
      [&](off_t size) {
        return onName([&](int dir, const char* name) {
          // Opened without waiting, which only a FIFO would do; a link fails with ELOOP.
          UniqueFd fd(openat(dir, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
          return fd ? ftruncate(fd.Get(), size) : -1;
        });
      },
      [&](mode_t mode) {
        return onName([&](int dir, const char* name) { return fchmodat(dir, name, mode, AT_SYMLINK_NOFOLLOW); });
      },
      [&](const timespec* times) {
        return onName([&](int dir, const char* name) { return utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW); });
      },
      [&](uid_t uid, gid_t gid) {
        return onName([&](int dir, const char* name) { return fchownat(dir, name, uid, gid, AT_SYMLINK_NOFOLLOW); });
      });
}

Packet Limits(Files& f, Request& req) {
  PacketBuilder b(kFxpExtendedReply, 48);
  b.U32(req.id).U64(kMaxPacketLength).U64(f.maxReadLength).U64(kMaxWriteLength).U64(HandleTable::kMaxOpen);
  return b.Finish();
}

// The path as REALPATH gives it: the root check has taken "~" to the root already. Only the
// account's own name may follow the "~".
Packet ExpandPath(Files& f, Request& req) {
  if (!req.path2.empty() && req.path2 != f.account) {
    return Fail(req, Error("~" + req.path2 + ": not this account's home directory"));
  }
  return Realpath(f, req);
}

Packet CopyData(Files& f, Request& req) { return CopySlice(f.handles, req); }

Packet UsersGroupsById(Files&, Request& req) {
  const std::string users = NameList(req.uids, UserName);
  const std::string groups = NameList(req.gids, GroupName);
  PacketBuilder b(kFxpExtendedReply, 16 + users.size() + groups.size());
  b.U32(req.id).String(users).String(groups);
  return b.Finish();
}

}  // namespace handlers

Packet ExecuteRequest(Files& files, Request& req) {
  // The system would read such a path only up to its NUL byte: a different file.
  if (req.path.find('\0') != std::string::npos || req.path2.find('\0') != std::string::npos) {
    return Fail(req, Error::FromErrno(EINVAL));
  }
  return req.kind->execute(files, req);
}

std::optional<Packet> TryReadCached(Files& files, Request& req) {
  return ReadWith(files.handles, files.maxReadLength, req, RWF_NOWAIT);
}

}  // namespace corvane::sftp
