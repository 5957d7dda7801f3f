#include "core/ledger/ledger.h"

#include <cerrno>
#include <filesystem>

#include "core/ledger/key.h"
#include "formatter/util/format.h"
#include "formatter/util/value.h"
#include "system/file/file.h"

namespace corvane::core::ledger {
namespace {

constexpr int64_t kNanosPerMinute = 60'000'000'000;
constexpr const char* kLockName = ".lock";

// Only the owner may open the lock file: anyone who can open it can hold the lock, and with
// it every login.
constexpr mode_t kLockMode = 0600;

Result<system::file::FileLock> LockFolder(const std::string& folder) {
  if (!folder.starts_with('/') || !folder.ends_with('/')) {
    return Error(formatter::util::Sprintf("lockout folder %q is not an absolute folder path", folder));
  }
  std::string path = folder + kLockName;
  auto lock = system::file::FileLock::Acquire(path, kLockMode);
  if (lock.ok() || lock.error().Code() != ENOENT) return lock;
  if (Error err = system::file::MkdirAll(folder)) return err;
  return system::file::FileLock::Acquire(path, kLockMode);
}

// Removes path and everything below it; a missing path counts as removed.
Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return ec ? Error::FromErrno(ec.value(), "unlinkat", path) : Error();
}

Error Write(const std::string& file, int64_t value) {
  return system::file::WriteDirFile(file, formatter::util::ToString(value));
}

}  // namespace

std::string Folder(const std::string& workingPath) { return workingPath + "./log/"; }

int64_t UnixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Result<Ledger> Ledger::Open(const std::string& folder, std::string_view address) {
  Result<std::string> key = Key(address);
  if (!key.ok()) return key.error();
  Result<system::file::FileLock> lock = LockFolder(folder);
  if (!lock.ok()) return lock.error();
  return Ledger(std::move(lock).value(), folder + key.value() + ".log");
}

Result<int64_t> Ledger::Value() const {
  Result<std::string> content = system::file::ReadAll(file_);
  if (!content.ok()) return content.error().Code() == ENOENT ? Result<int64_t>(0) : content.error();
  return formatter::util::ToInt64(content.value());
}

Result<bool> Ledger::Locked(std::chrono::system_clock::time_point now) const {
  Result<int64_t> value = Value();
  if (!value.ok()) return value.error();
  return value.value() > UnixNanos(now);
}

Error Ledger::CountFailure(std::chrono::system_clock::time_point now, int64_t maxAuthError, int64_t lockMinutes) const {
  Result<int64_t> count = Value();
  if (!count.ok()) return count.error();
  int64_t next;
  if (count.value() > maxAuthError) {
    // A configured length too large to add gives a lock that never ends rather than a wrap.
    int64_t length;
    if (__builtin_mul_overflow(lockMinutes, kNanosPerMinute, &length) ||
        __builtin_add_overflow(UnixNanos(now), length, &next)) {
      next = lockMinutes < 0 ? 0 : INT64_MAX;
    }
  } else {
    next = count.value() == INT64_MAX ? count.value() : count.value() + 1;
  }
  return Write(file_, next);
}

Error Ledger::LockUntil(std::chrono::system_clock::time_point until) const { return Write(file_, UnixNanos(until)); }

Error Ledger::Remove() const { return RemoveAll(file_); }

Result<size_t> CountLocked(const std::string& folder, std::chrono::system_clock::time_point now) {
  system::file::WalkResult walk = system::file::WalkAllFiles(folder, ".log");
  if (walk.err) return walk.err.Code() == ENOENT ? Result<size_t>(0) : walk.err;
  size_t locked = 0;
  for (const auto& file : walk.files) {
    Result<std::string> content = system::file::ReadAll(file.Path);
    // A ledger removed since the walk is no longer locked.
    if (content.ok() && formatter::util::ToInt64(content.value()) > UnixNanos(now)) ++locked;
  }
  return locked;
}

Result<std::vector<Listed>> List(const std::string& folder) {
  system::file::WalkResult walk = system::file::WalkAllFiles(folder, ".log");
  if (walk.err) return walk.err;
  std::vector<Listed> found;
  for (const auto& file : walk.files) {
    found.push_back({formatter::util::ToArray(file.Name, ".log")[0], file.ModTime});
  }
  return found;
}

Error Clear(const std::string& folder) {
  Result<system::file::FileLock> lock = LockFolder(folder);
  if (!lock.ok()) return lock.error();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == kLockName) continue;
    if (Error err = RemoveAll(it->path())) return err;
  }
  return ec ? Error::FromErrno(ec.value(), "open", folder) : Error();
}

}  // namespace corvane::core::ledger
