#include "sftp/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>

namespace corvane::sftp {

namespace {

using system::file::UniqueFd;

constexpr std::string_view kMark = ".corvane-upload.";
constexpr size_t kRandomBytes = 8;  // 16 hexadecimal digits
// A name's longest part that the hidden name keeps, so that the whole fits in NAME_MAX.
constexpr size_t kKeptName = 255 - 1 - kMark.size() - 2 * kRandomBytes;
// What nothing wrote for this long, unlocked, is a leftover: the lock alone leaves a gap
// between an upload's creation and its lock, and between its close and its rename.
constexpr auto kLeftoverAge = std::chrono::minutes(1);

// The folder part of a place's name ("" or ending in "/"; a place whose folder is its own
// descriptor has none), and the last name.
std::pair<std::string, std::string> SplitName(const std::string& name) {
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return {"", name};
  return {name.substr(0, slash + 1), name.substr(slash + 1)};
}

std::string RandomHex() {
  unsigned char bytes[kRandomBytes];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // The kernel's generator does not fail once booted; the clock still tells two apart, and
    // O_EXCL makes a collision an error rather than a shared file.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (size_t i = 0; i < kRandomBytes; ++i) bytes[i] = static_cast<unsigned char>(now >> (8 * i));
  }
  char hex[2 * kRandomBytes + 1];
  for (size_t i = 0; i < kRandomBytes; ++i) std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
  return hex;
}

// The uploads of the process under way, for DiscardUnfinishedUploads. Never destroyed: a stop
// may run it while the process ends.
struct Unfinished {
  std::mutex mu;
  std::set<StagedUpload*> uploads;
};
Unfinished& unfinished() {
  static auto* all = new Unfinished;
  return *all;
}

bool OldEnough(const struct stat& st) {
  const auto written = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
  return std::chrono::system_clock::now() - written >= kLeftoverAge;
}

// Walks the folder dir (owned), removing leftovers; depth bounds the descriptors it holds.
size_t SweepFolder(int dir, int depth) {
  DIR* stream = fdopendir(dir);
  if (!stream) {
    close(dir);
    return 0;
  }
  size_t removed = 0;
  while (dirent* entry = readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
      const int sub = openat(dirfd(stream), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        if (depth > 0) {
          removed += SweepFolder(sub, depth - 1);
        } else {
          close(sub);
        }
        continue;
      }
    }
    if (!IsStagedUploadName(name)) continue;
    UniqueFd file(openat(dirfd(stream), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!file || fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode) || !OldEnough(st)) continue;
    if (flock(file.Get(), LOCK_EX | LOCK_NB) != 0) continue;  // an upload in progress
    if (unlinkat(dirfd(stream), entry->d_name, 0) == 0) ++removed;
  }
  closedir(stream);
  return removed;
}

}  // namespace

Result<std::unique_ptr<StagedUpload>> StagedUpload::Begin(Place at, int flags, mode_t mode, bool exactMode) {
  auto [folder, last] = SplitName(at.Name());
  const std::string kept = last.substr(0, kKeptName);
  for (int attempt = 0;; ++attempt) {
    std::string hidden = folder + "." + kept + std::string(kMark) + RandomHex();
    UniqueFd file(openat(at.Dir(), hidden.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file) {
      if (errno == EEXIST && attempt < 3) continue;
      return Error::FromErrno(errno);
    }
    if (exactMode && fchmod(file.Get(), mode) != 0) {
      const int err = errno;
      (void)unlinkat(at.Dir(), hidden.c_str(), 0);
      return Error::FromErrno(err);
    }
    // Locked for its whole life (the lock goes with the descriptor); a file system without
    // locks still uploads, and relies on the age alone.
    (void)flock(file.Get(), LOCK_EX | LOCK_NB);
    std::unique_ptr<StagedUpload> upload(new StagedUpload(std::move(at), std::move(hidden), std::move(file)));
    std::lock_guard lock(unfinished().mu);
    unfinished().uploads.insert(upload.get());
    return upload;
  }
}

StagedUpload::~StagedUpload() { Discard(nullptr); }

Error StagedUpload::Finish(const std::string& path, Quota* quota) {
  if (failed_.load(std::memory_order_relaxed)) {
    Discard(quota);
    return Error("close " + path + ": a write failed, the upload was discarded");
  }
  std::optional<NamedFile> replaced = quota ? NamedFileAt(at_.Dir(), at_.Name()) : std::nullopt;
  if (renameat(at_.Dir(), hidden_.c_str(), at_.Dir(), at_.Name()) != 0) {
    const int err = errno;
    Discard(quota);
    return Error::FromErrno(err, "close", path);
  }
  finished();
  if (replaced) quota->Removed(replaced->file, replaced->size, replaced->lastName);
  return Error();
}

void StagedUpload::finished() {
  done_ = true;
  std::lock_guard lock(unfinished().mu);
  unfinished().uploads.erase(this);
}

void StagedUpload::Discard(Quota* quota) {
  if (done_) return;
  finished();
  std::optional<NamedFile> hidden = quota ? NamedFileAt(at_.Dir(), hidden_.c_str()) : std::nullopt;
  if (unlinkat(at_.Dir(), hidden_.c_str(), 0) == 0 && hidden) quota->Removed(hidden->file, hidden->size, hidden->lastName);
}

void DiscardUnfinishedUploads() {
  std::lock_guard lock(unfinished().mu);
  for (StagedUpload* upload : unfinished().uploads) (void)unlinkat(upload->at_.Dir(), upload->hidden_.c_str(), 0);
}

bool IsStagedUploadName(std::string_view name) {
  if (name.size() < 1 + kMark.size() + 2 * kRandomBytes || name.front() != '.') return false;
  const size_t at = name.size() - 2 * kRandomBytes - kMark.size();
  if (name.substr(at, kMark.size()) != kMark) return false;
  for (char c : name.substr(at + kMark.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

size_t RemoveLeftoverUploads(const std::string& root) {
  const int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return dir < 0 ? 0 : SweepFolder(dir, 64);
}

}  // namespace corvane::sftp
