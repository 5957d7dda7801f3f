#include "core/ledger/ledger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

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
  if (lock.Ok() || lock.Error().Code() != ENOENT) return lock;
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

// The number a ledger file holds, as Ledger::Value reads it.
Result<int64_t> ReadValue(const std::string& file) {
  Result<std::string> content = system::file::ReadAll(file);
  if (!content.Ok()) return content.Error().Code() == ENOENT ? Result<int64_t>(0) : content.Error();
  return formatter::util::ToInt64(content.Value());
}

// How many entries one hold of the lock deals with, and how long the lock is left free after
// each batch: flock does not queue its waiters, so a loop that took it straight back could keep
// a waiting login out until the end.
constexpr size_t kBatch = 256;
constexpr auto kBreather = std::chrono::milliseconds(1);

// Goes through the entries of folder but the lock file. Those that wanted picks (looked at
// without the lock) are handed to apply a batch at a time, with the lock held for that batch
// only. The listing itself is read without the lock: an entry made meanwhile may be missed.
Error InBatches(const std::string& folder, const std::function<bool(const std::filesystem::path&)>& wanted,
                const std::function<Error(const std::filesystem::path&)>& apply) {
  std::vector<std::filesystem::path> batch;
  auto flush = [&]() -> Error {
    if (batch.empty()) return Error();
    Result<system::file::FileLock> lock = LockFolder(folder);
    if (!lock.Ok()) return lock.Error();
    for (const auto& path : batch) {
      if (Error err = apply(path)) return err;
    }
    batch.clear();
    return Error();
  };
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == kLockName || !wanted(it->path())) continue;
    batch.push_back(it->path());
    if (batch.size() < kBatch) continue;
    if (Error err = flush()) return err;
    std::this_thread::sleep_for(kBreather);
  }
  if (ec) return Error::FromErrno(ec.value(), "open", folder);
  return flush();
}

bool IsLedgerName(const std::string& name) {
  if (name.size() < 4) return false;
  std::string suffix = name.substr(name.size() - 4);
  for (char& c : suffix) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return suffix == ".log";
}

// The time of a regular file's last write, in Unix nanoseconds; nothing for anything else.
std::optional<int64_t> WrittenAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

std::string Folder(const std::string& workingPath) { return workingPath + "./log/"; }

int64_t UnixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Result<Ledger> Ledger::Open(const std::string& folder, std::string_view address, int ipv6Prefix) {
  Result<std::string> key = Key(address);
  if (!key.Ok()) return key.Error();
  Result<std::string> counting = ipv6Prefix > 0 ? CountingKey(address, ipv6Prefix) : key;
  if (!counting.Ok()) return counting.Error();
  Result<system::file::FileLock> lock = LockFolder(folder);
  if (!lock.Ok()) return lock.Error();
  std::string own = counting.Value() == key.Value() ? "" : folder + key.Value() + ".log";
  return Ledger(std::move(lock).Value(), folder + counting.Value() + ".log", std::move(own));
}

Result<int64_t> Ledger::Value() const { return ReadValue(file_); }

Result<bool> Ledger::Locked(std::chrono::system_clock::time_point now) const {
  for (const std::string* file : {&file_, &own_}) {
    if (file->empty()) continue;
    Result<int64_t> value = ReadValue(*file);
    if (!value.Ok()) return value.Error();
    if (value.Value() > UnixNanos(now)) return true;
  }
  return false;
}

Error Ledger::CountFailure(std::chrono::system_clock::time_point now, int64_t maxAuthError, int64_t lockMinutes) const {
  Result<int64_t> count = Value();
  if (!count.Ok()) return count.Error();
  int64_t next;
  if (count.Value() > maxAuthError) {
    // A configured length too large to add gives a lock that never ends rather than a wrap.
    int64_t length;
    if (__builtin_mul_overflow(lockMinutes, kNanosPerMinute, &length) ||
        __builtin_add_overflow(UnixNanos(now), length, &next)) {
      next = lockMinutes < 0 ? 0 : INT64_MAX;
    }
  } else {
    next = count.Value() == INT64_MAX ? count.Value() : count.Value() + 1;
  }
  return Write(file_, next);
}

Error Ledger::LockUntil(std::chrono::system_clock::time_point until) const { return Write(file_, UnixNanos(until)); }

Error Ledger::Remove() const {
  if (Error err = RemoveAll(file_)) return err;
  return own_.empty() ? Error() : RemoveAll(own_);
}

Result<size_t> CountLocked(const std::string& folder, std::chrono::system_clock::time_point now,
                           const std::atomic<bool>* stop) {
  std::error_code ec;
  size_t locked = 0;
  std::filesystem::recursive_directory_iterator it(folder, ec), end;
  if (ec) return ec.value() == ENOENT ? Result<size_t>(0) : Error::FromErrno(ec.value(), "open", folder);
  for (; !ec && it != end; it.increment(ec)) {
    if (stop && stop->load(std::memory_order_relaxed)) return Error("counting stopped");
    std::error_code kind;
    if (!IsLedgerName(it->path().filename()) || it->is_directory(kind)) continue;
    Result<std::string> content = system::file::ReadAll(it->path());
    // A ledger removed since the listing is no longer locked.
    if (content.Ok() && formatter::util::ToInt64(content.Value()) > UnixNanos(now)) ++locked;
  }
  if (ec) return Error::FromErrno(ec.value(), "open", folder);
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
  // Taken once first to make the folder when it is missing.
  if (Result<system::file::FileLock> lock = LockFolder(folder); !lock.Ok()) return lock.Error();
  return InBatches(
      folder, [](const std::filesystem::path&) { return true; },
      [](const std::filesystem::path& path) { return RemoveAll(path); });
}

Result<size_t> Forget(const std::string& folder, std::chrono::system_clock::time_point now,
                      std::chrono::system_clock::time_point olderThan) {
  const int64_t nowNanos = UnixNanos(now), before = UnixNanos(olderThan);
  auto stale = [before](const std::filesystem::path& path) {
    std::optional<int64_t> written = WrittenAt(path);
    return IsLedgerName(path.filename()) && written && *written < before;
  };
  size_t removed = 0;
  Error err = InBatches(folder, stale, [&](const std::filesystem::path& path) {
    // Looked at again under the lock: a login may have written it since.
    if (!stale(path)) return Error();
    Result<int64_t> value = ReadValue(path);
    if (!value.Ok() || value.Value() > nowNanos) return Error();
    if (::unlink(path.c_str()) == 0) ++removed;
    return Error();
  });
  if (err) return err.Code() == ENOENT ? Result<size_t>(0) : err;
  return removed;
}

}  // namespace corvane::core::ledger
