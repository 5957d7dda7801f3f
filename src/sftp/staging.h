#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "sftp/quota.h"
#include "sftp/resolver.h"
#include "system/file/unique_fd.h"

namespace corvane::sftp {

// An upload written under a hidden name in the folder of its final name, which takes the final
// name only when the upload is closed whole: a reader of the folder sees the old file or the
// whole new one, never a part. The hidden name begins with a dot and says what it is:
// ".NAME.corvane-upload.RANDOM".
class StagedUpload {
 public:
  // Makes the hidden file beside at's name, opened with flags (O_WRONLY or O_RDWR, perhaps
  // O_APPEND) and given mode (less the process's umask, unless exactMode). Its descriptor stays locked (flock) while the upload lives, so
  // that RemoveLeftoverUploads on any server that shares the folder leaves it alone.
  static Result<std::unique_ptr<StagedUpload>> Begin(Place at, int flags, mode_t mode, bool exactMode);
  // Removes the hidden file unless Finish gave it the final name.
  ~StagedUpload();
  StagedUpload(const StagedUpload&) = delete;
  StagedUpload& operator=(const StagedUpload&) = delete;

  // The hidden file's descriptor, once: the handle's file from here on.
  system::file::UniqueFd TakeFile() { return std::move(file_); }
  // A write of the upload failed: it will not take the final name. Thread-safe.
  void WriteFailed() { failed_.store(true, std::memory_order_relaxed); }
  // The upload was closed (its descriptor already): the hidden file replaces the final name,
  // and a file it replaces leaves quota (when there is one). An upload with a failed write is
  // removed instead, and the error (on path, the name the client opened) says so.
  Error Finish(const std::string& path, Quota* quota);
  // The upload ends unfinished (its session ended, or its close failed): the hidden file is
  // removed and leaves quota, the final name stays as it was.
  void Discard(Quota* quota);

 private:
  friend void DiscardUnfinishedUploads();
  StagedUpload(Place at, std::string hidden, system::file::UniqueFd file)
      : at_(std::move(at)), hidden_(std::move(hidden)), file_(std::move(file)) {}
  // Renamed or removed: no longer under way.
  void finished();

  Place at_;             // the folder and the final name
  std::string hidden_;   // the hidden name, relative to the same folder as at_'s name
  system::file::UniqueFd file_;  // until TakeFile
  std::atomic<bool> failed_{false};
  bool done_ = false;  // renamed or removed
};

// Removes the hidden file of every upload of the process that is still under way, for a stop
// that ends the process without ending its sessions first: their final names stay as they were.
void DiscardUnfinishedUploads();

// Whether name (a last name) is one that StagedUpload makes.
bool IsStagedUploadName(std::string_view name);

// Removes, below root, the hidden files of uploads that no server is writing: those that no
// process holds locked and that nothing wrote for a minute, as a server that was killed leaves
// them. Links are not followed. The number removed.
size_t RemoveLeftoverUploads(const std::string& root);

}  // namespace corvane::sftp
