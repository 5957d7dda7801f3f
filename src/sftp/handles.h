#pragma once

#include <dirent.h>

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvane::sftp {

// A file or directory a client opened. Requests on one handle may use it at the same time
// (positioned reads and writes need no shared offset); the directory stream is used by
// commands only, which run one at a time. Close waits until no request uses the file.
class OpenFile {
 public:
  OpenFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int Fd() const { return fd_; }
  // The path it was opened with.
  const std::string& Name() const { return name_; }
  // The directory stream over the descriptor, made on first use; null with errno set on failure.
  DIR* Dir();
  // Closes the descriptor once the requests that use the file are done with it; the close's
  // error, if any. Closing again does nothing.
  Error Close();

 private:
  friend class HandleTable;

  int fd_;
  std::string name_;
  DIR* dir_ = nullptr;  // owns fd_ once made
  std::shared_mutex use_;  // shared by each request that uses the file, held alone by Close
  bool closed_ = false;    // guarded by use_
};

// An open file in use by one request: until it is destroyed, the file stays open.
class FileUse {
 public:
  FileUse() = default;
  explicit operator bool() const { return file_ != nullptr; }
  OpenFile* operator->() const { return file_.get(); }

 private:
  friend class HandleTable;
  FileUse(std::shared_ptr<OpenFile> file, std::shared_lock<std::shared_mutex> use)
      : file_(std::move(file)), use_(std::move(use)) {}

  std::shared_ptr<OpenFile> file_;
  std::shared_lock<std::shared_mutex> use_;  // released before file_
};

// The session's handles: decimal numbers from "1" up, never reused, files and directories alike.
class HandleTable {
 public:
  // Open handles a session may hold, so that one account cannot use up the descriptors that
  // every session of the process shares.
  static constexpr size_t kMaxOpen = 1024;

  // True when kMaxOpen handles are open: Add must not be called. Opens run one at a time, so
  // the answer holds until the caller's own Add.
  bool Full() const;
  std::string Add(std::shared_ptr<OpenFile> file);
  // The handle's file, in use until the result is destroyed; empty for a handle that was never
  // issued or is closed.
  FileUse Get(const std::string& handle) const;
  // Removes the handle, then closes its file once the requests that took it before are done
  // with it; the close's result. EBADF for an unknown handle.
  Error Close(const std::string& handle);
  // Removes every handle still open, with its file.
  std::vector<std::pair<std::string, std::shared_ptr<OpenFile>>> TakeAll();

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<OpenFile>> files_;
  uint64_t count_ = 0;
};

}  // namespace corvane::sftp
