/*
 * Keeps an account's disk usage in memory and decides whether a change still fits the quota. One
 * walk of the root gives the starting figure, on a background thread or in the first call that
 * needs it; after that the figure moves only by what callers report. Under mu_, a file open for
 * writing has an entry in open_ with the size already charged for it, so Opened must come before
 * Grow, and Closed corrects the charge to the size reported.
 */
#include "sftp/quota.h"

#include "system/thread/thread.h"

#include <ftw.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <utility>

namespace corvane::sftp {

namespace {

// nftw calls back without a context: each walk runs on one thread, which these belong to.
struct Walk {
  Usage usage;
  std::set<std::pair<dev_t, ino_t>> linked;  // files with several names, counted once
};
thread_local Walk* walking = nullptr;

int CountEntry(const char*, const struct stat* st, int type, struct FTW* at) {
  if (at->level == 0) return FTW_CONTINUE;  // the root itself
  walking->usage.files += 1;
  if (type != FTW_F || !S_ISREG(st->st_mode)) return FTW_CONTINUE;
  // Each name adds an entry, but a file's bytes count only at the first of its names: two links to
  // a 10-byte file give 2 files and 10 bytes.
  if (st->st_nlink > 1 && !walking->linked.emplace(st->st_dev, st->st_ino).second) return FTW_CONTINUE;
  walking->usage.bytes += st->st_size;
  return FTW_CONTINUE;
}

}  // namespace

Result<Usage> CountUsage(const std::string& root) {
  Walk walk;
  walking = &walk;
  // Entries that vanish during the walk, or cannot be read, are counted as far as they were seen.
  const int rc = nftw(root.c_str(), CountEntry, 32, FTW_PHYS | FTW_ACTIONRETVAL);
  walking = nullptr;
  if (rc != 0) return Error::FromErrno(errno, "count", root);
  return walk.usage;
}

Error ErrQuotaExceeded(const char* op, const std::string& path) { return Error::FromErrno(EDQUOT, op, path); }

Quota::Quota(std::string root, uint64_t maxBytes, uint64_t maxFiles)
    : root_(std::move(root)), maxBytes_(maxBytes), maxFiles_(maxFiles) {}

Quota::~Quota() {
  if (counter_.joinable()) counter_.join();
}

void Quota::CountSoon() {
  // Held across the start, so the new thread cannot set counted_ before counter_ refers to it.
  std::lock_guard lock(mu_);
  if (counted_ || counter_.joinable()) return;
  Result<std::thread> started = system::thread::Start("quota count", [this] {
    Result<Usage> found = CountUsage(root_);
    std::lock_guard lock(mu_);
    // A root that cannot be walked counts as empty: its requests fail on their own.
    if (found.Ok()) used_ = found.Value();
    counted_ = true;
    done_.notify_all();
  });
  // Without a thread, the first request that needs the figure counts it.
  if (started.Ok()) counter_ = std::move(started).Value();
}

void Quota::Settle() {
  std::thread ended;
  {
    std::unique_lock lock(mu_);
    if (!counter_.joinable()) return;
    // counter_ stays joinable until the count is in; if it were taken out earlier, countLocked
    // would see no count in progress and start a second walk.
    done_.wait(lock, [this] { return counted_; });
    ended = std::move(counter_);
  }
  ended.join();
}

void Quota::countLocked(std::unique_lock<std::mutex>& lock) {
  if (counted_) return;
  if (counter_.joinable()) {
    done_.wait(lock, [this] { return counted_; });
    return;
  }
  Result<Usage> found = CountUsage(root_);
  if (found.Ok()) used_ = found.Value();
  counted_ = true;
}

Usage Quota::Used() {
  std::unique_lock lock(mu_);
  countLocked(lock);
  return used_;
}

bool Quota::Take(int64_t bytes, int64_t files) {
  std::unique_lock lock(mu_);
  countLocked(lock);
  // Both limits are tested before either figure moves, so a refusal leaves nothing to undo.
  if (!Fits(used_.bytes, bytes, maxBytes_) || !Fits(used_.files, files, maxFiles_)) return false;
  used_.bytes += bytes;
  used_.files += files;
  return true;
}

void Quota::Release(int64_t bytes, int64_t files) {
  std::unique_lock lock(mu_);
  countLocked(lock);
  used_.bytes -= bytes;
  used_.files -= files;
}

void Quota::Opened(const FileId& file, int64_t before, int64_t size) {
  std::unique_lock lock(mu_);
  countLocked(lock);
  // before matters only for the first handle; later ones find the entry and its charge. Truncating
  // a 100-byte file on opening (before 100, size 0) gives 100 bytes back.
  auto [it, added] = open_.try_emplace({file.dev, file.ino}, Tracked{before, 0});
  used_.bytes += size - it->second.accounted;
  it->second.accounted = size;
  ++it->second.handles;
}

void Quota::Removed(const FileId& file, int64_t size, bool lastName) {
  std::unique_lock lock(mu_);
  countLocked(lock);
  used_.files -= 1;
  if (!lastName) return;
  auto it = open_.find({file.dev, file.ino});
  if (it == open_.end()) {
    used_.bytes -= size;
  } else if (!it->second.gone) {
    // The charge goes, not size, since Grow may have taken bytes not yet written. The entry stays
    // until its last handle closes, so late writes find it gone and charge nothing.
    used_.bytes -= it->second.accounted;
    it->second.gone = true;
  }
}

bool Quota::Grow(const FileId& file, uint64_t end) {
  std::lock_guard lock(mu_);
  auto it = open_.find({file.dev, file.ino});
  if (it == open_.end() || it->second.gone) return true;  // not counted
  // With 100 bytes charged, a write ending at 150 takes 50; another handle then writing up to 120
  // takes nothing.
  const int64_t growth = static_cast<int64_t>(end) - it->second.accounted;
  if (growth <= 0) return true;
  if (!Fits(used_.bytes, growth, maxBytes_)) return false;
  used_.bytes += growth;
  it->second.accounted = static_cast<int64_t>(end);
  return true;
}

bool Quota::Resize(const FileId& file, int64_t before, int64_t after, bool check) {
  std::unique_lock lock(mu_);
  countLocked(lock);
  auto it = open_.find({file.dev, file.ino});
  if (it != open_.end() && it->second.gone) return true;
  const int64_t held = it == open_.end() ? before : it->second.accounted;
  if (check && !Fits(used_.bytes, after - held, maxBytes_)) return false;
  used_.bytes += after - held;
  if (it != open_.end()) it->second.accounted = after;
  return true;
}

void Quota::Closed(const FileId& file, int64_t size) {
  std::lock_guard lock(mu_);
  auto it = open_.find({file.dev, file.ino});
  if (it == open_.end()) return;
  if (!it->second.gone) used_.bytes += size - it->second.accounted;
  it->second.accounted = size;
  if (--it->second.handles == 0) open_.erase(it);
}

std::optional<NamedFile> NamedFileAt(int dir, const char* name) {
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  const bool regular = S_ISREG(st.st_mode);
  // Folders usually have a link count above one, so only a regular file's count decides whether
  // other names remain.
  return NamedFile{{st.st_dev, st.st_ino}, regular ? st.st_size : 0, !regular || st.st_nlink <= 1};
}

}  // namespace corvane::sftp
