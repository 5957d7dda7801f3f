#pragma once

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sftp/footprint.h"
#include "sftp/quota.h"
#include "sftp/staging.h"

namespace corvane::sftp {

// A file or directory a client opened. Requests on one handle may use it at the same time
// (positioned reads and writes need no shared offset); the directory stream is used by
// commands only, which run one at a time. Close waits until no request uses the file.
class OpenFile {
 public:
  // What it was opened as: a directory (OPENDIR), or a file opened with or without WRITE.
  enum class Kind { kDirectory, kReadFile, kWriteFile };

  // quota: the account's, for a file opened for writing under one (Quota::Opened done).
  // staged: the upload that fd writes under a hidden name, for a file made whole at close.
  OpenFile(int fd, std::string name, Kind kind = Kind::kReadFile, HandleFile file = {},
           std::shared_ptr<Quota> quota = nullptr, std::unique_ptr<StagedUpload> staged = nullptr)
      : fd_(fd),
        name_(std::move(name)),
        kind_(kind),
        file_(file),
        opened_(std::chrono::steady_clock::now()),
        quota_(std::move(quota)),
        staged_(std::move(staged)) {}
  // Abandons the file (see Abandon).
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int Fd() const { return fd_; }
  // The path it was opened with.
  const std::string& Name() const { return name_; }
  Kind GetKind() const { return kind_; }
  // Which file it is, for the order of the requests that use it.
  const HandleFile& File() const { return file_; }
  std::chrono::steady_clock::time_point Opened() const { return opened_; }
  // The quota its writes count against; null when none.
  Quota* GetQuota() const { return quota_.get(); }
  // The bytes that READ and WRITE requests moved, for the transfer log. Thread-safe.
  void CountRead(size_t n) { read_.fetch_add(n, std::memory_order_relaxed); }
  void CountWritten(size_t n) { written_.fetch_add(n, std::memory_order_relaxed); }
  // A write to it failed: an upload under a hidden name will not take its final name.
  void WriteFailed() {
    if (staged_) staged_->WriteFailed();
  }
  uint64_t BytesRead() const { return read_.load(std::memory_order_relaxed); }
  uint64_t BytesWritten() const { return written_.load(std::memory_order_relaxed); }
  // The directory stream over the descriptor, made on first use; null with errno set on failure.
  DIR* Dir();
  // Closes the descriptor once the requests that use the file are done with it; the close's
  // error, if any. An upload under a hidden name then takes its final name (see StagedUpload).
  // Closing again does nothing.
  Error Close();
  // Closes it as its session ends without a CLOSE: an upload under a hidden name is removed.
  void Abandon();

 private:
  friend class HandleTable;

  int fd_;
  std::string name_;
  const Kind kind_;
  const HandleFile file_;
  const std::chrono::steady_clock::time_point opened_;
  const std::shared_ptr<Quota> quota_;
  const std::unique_ptr<StagedUpload> staged_;  // null for a file written in place
  std::atomic<uint64_t> read_{0}, written_{0};
  DIR* dir_ = nullptr;  // owns fd_ once made
  std::shared_mutex use_;  // shared by each request that uses the file, held alone by Close
  bool closed_ = false;    // guarded by use_

  // Closes the descriptor; whole: a staged upload may take its final name.
  Error closeAs(bool whole);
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
  // The handle's file without taking it into use (a CLOSE may close it meanwhile); null for a
  // handle that is not in the table.
  std::shared_ptr<OpenFile> Find(const std::string& handle) const;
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
