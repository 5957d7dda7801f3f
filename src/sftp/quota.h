#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "sftp/footprint.h"

namespace corvane::sftp {

// What an account holds below its root: the apparent sizes of its regular files (a file with
// several names counted once), and the number of entries (files, folders, links: each name),
// the root itself not counted.
struct Usage {
  int64_t bytes = 0;
  int64_t files = 0;
};

// Counts what lies below root by walking it, links not followed.
Result<Usage> CountUsage(const std::string& root);

// An account's quota and its usage, shared by every session of the account in this process.
// The usage is counted by a walk of the root when the first session needs it, then kept current
// by the sessions' own changes; another process sharing the folder keeps a figure of its own.
// Thread-safe.
class Quota {
 public:
  // maxBytes, maxFiles: 0 for no limit on that figure.
  Quota(std::string root, uint64_t maxBytes, uint64_t maxFiles);
  // Waits for a count in progress.
  ~Quota();
  Quota(const Quota&) = delete;
  Quota& operator=(const Quota&) = delete;

  // Starts counting the usage on a thread of its own, unless it is counted or being counted:
  // a login starts it and goes on, and only the requests that change the usage wait for it.
  void CountSoon();
  // Waits for a count on its own thread to end, and joins the thread: the session that started
  // it calls this as it ends, so that the thread never outlives the sessions (and a stop, which
  // ends them all, leaves none behind).
  void Settle();

  uint64_t MaxBytes() const { return maxBytes_; }
  uint64_t MaxFiles() const { return maxFiles_; }
  // The usage now, counting it first if no session has yet.
  Usage Used();

  // Takes what new entries will hold (a file, folder or link about to be made, a hard link's
  // bytes): false, taking nothing, when that would pass the quota.
  bool Take(int64_t bytes, int64_t files);
  // Gives back what a failed creation took.
  void Release(int64_t bytes, int64_t files);
  // A name removed (or replaced by a rename): one entry goes, and with the file's last name its
  // bytes (size, or what the usage holds for it while it is open). A file still open after its
  // last name went is counted no more.
  void Removed(const FileId& file, int64_t size, bool lastName);

  // A handle opened for writing a file, whose size was before (0 for a file just made) and is
  // size now. WRITE requests take its growth before they write; files are known by identity,
  // so that several handles of one file count its growth once.
  void Opened(const FileId& file, int64_t before, int64_t size);
  // Takes the bytes that writing up to end grows the file by: false, writing nothing, when that
  // would pass the quota of bytes.
  bool Grow(const FileId& file, uint64_t end);
  // The file's size goes from before to after (a truncation): false, changing nothing, when
  // that would pass the quota of bytes.
  // check false: applied whatever the quota (to undo a change that did not happen).
  bool Resize(const FileId& file, int64_t before, int64_t after, bool check = true);
  // One of the file's handles closed when its size was size: the usage takes the size as it is.
  void Closed(const FileId& file, int64_t size);

 private:
  struct Tracked {
    int64_t accounted;  // the size the usage holds for it
    int handles;
    bool gone = false;  // its last name was removed: it holds nothing
  };
  // Counts the usage once, or waits for the count in progress; lock holds mu_.
  void countLocked(std::unique_lock<std::mutex>& lock);
  static bool Fits(int64_t used, int64_t more, uint64_t max) { return max == 0 || more <= 0 || used + more <= static_cast<int64_t>(max); }

  const std::string root_;
  const uint64_t maxBytes_;
  const uint64_t maxFiles_;
  std::mutex mu_;
  std::condition_variable done_;
  std::thread counter_;   // the count in progress, if any
  bool counted_ = false;  // guarded by mu_, as everything below
  Usage used_;
  std::map<std::pair<dev_t, ino_t>, Tracked> open_;
};

// A name about to be removed, for Quota::Removed: its file, its size, and whether it is the
// file's last name (only then do its bytes go).
struct NamedFile {
  FileId file;
  int64_t size = 0;
  bool lastName = false;
};
// What name in dir holds; nothing when it cannot be looked at.
std::optional<NamedFile> NamedFileAt(int dir, const char* name);

// The refusal of a change that would pass the quota: "OP PATH: disk quota exceeded" (code 4).
Error ErrQuotaExceeded(const char* op, const std::string& path);

}  // namespace corvane::sftp
