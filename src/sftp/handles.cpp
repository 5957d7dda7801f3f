#include "sftp/handles.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace corvane::sftp {

OpenFile::~OpenFile() { Close(); }

DIR* OpenFile::Dir() {
  if (!dir_) dir_ = fdopendir(fd_);
  return dir_;
}

Error OpenFile::Close() {
  if (closed_) return Error();
  closed_ = true;
  int rc = dir_ ? closedir(dir_) : close(fd_);
  return rc == 0 ? Error() : Error::FromErrno(errno, "close", name_);
}

bool HandleTable::Full() const {
  std::shared_lock lock(mu_);
  return files_.size() >= kMaxOpen;
}

std::string HandleTable::Add(std::shared_ptr<OpenFile> file) {
  std::unique_lock lock(mu_);
  std::string handle = std::to_string(++count_);
  files_.emplace(handle, std::move(file));
  return handle;
}

std::shared_ptr<OpenFile> HandleTable::Get(const std::string& handle) const {
  std::shared_lock lock(mu_);
  auto it = files_.find(handle);
  return it == files_.end() ? nullptr : it->second;
}

Error HandleTable::Close(const std::string& handle) {
  std::shared_ptr<OpenFile> file;
  {
    std::unique_lock lock(mu_);
    auto it = files_.find(handle);
    if (it == files_.end()) return Error::FromErrno(EBADF);
    file = std::move(it->second);
    files_.erase(it);
  }
  // A request that still holds the file (one sent after this CLOSE) closes it when done.
  return file.use_count() == 1 ? file->Close() : Error();
}

std::vector<std::pair<std::string, std::shared_ptr<OpenFile>>> HandleTable::TakeAll() {
  std::unique_lock lock(mu_);
  std::vector<std::pair<std::string, std::shared_ptr<OpenFile>>> all(files_.begin(), files_.end());
  files_.clear();
  return all;
}

}  // namespace corvane::sftp
