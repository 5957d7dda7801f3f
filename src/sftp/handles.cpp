#include "sftp/handles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace corvane::sftp {

OpenFile::~OpenFile() { Abandon(); }

DIR* OpenFile::Dir() {
  if (!dir_) dir_ = fdopendir(fd_);
  return dir_;
}

Error OpenFile::Close() { return closeAs(true); }

void OpenFile::Abandon() { (void)closeAs(false); }

Error OpenFile::closeAs(bool whole) {
  std::unique_lock use(use_);
  if (closed_) return Error();
  closed_ = true;
  if (quota_) {
    struct stat st;
    if (fstat(fd_, &st) == 0) quota_->Closed(file_.id, st.st_size);
  }
  // A staged upload takes its name only after its descriptor closed well: on file systems that
  // write back late, the close is where a failed write shows.
  Error closed = (dir_ ? closedir(dir_) : close(fd_)) == 0 ? Error() : Error::FromErrno(errno, "close", name_);
  if (!staged_) return closed;
  if (!whole || closed) {
    staged_->Discard(quota_.get());
    return closed;
  }
  return staged_->Finish(name_, quota_.get());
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

std::shared_ptr<OpenFile> HandleTable::Find(const std::string& handle) const {
  std::shared_lock lock(mu_);
  auto it = files_.find(handle);
  return it == files_.end() ? nullptr : it->second;
}

FileUse HandleTable::Get(const std::string& handle) const {
  std::shared_ptr<OpenFile> file = Find(handle);
  if (!file) return {};
  // A CLOSE may have taken the handle out meanwhile and closed the file.
  std::shared_lock use(file->use_);
  if (file->closed_) return {};
  return FileUse(std::move(file), std::move(use));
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
  // Requests that took the file before it left the table (ones sent after this CLOSE, which run
  // beside it) finish first; the reply then carries the close's own result.
  return file->Close();
}

std::vector<std::pair<std::string, std::shared_ptr<OpenFile>>> HandleTable::TakeAll() {
  std::unique_lock lock(mu_);
  std::vector<std::pair<std::string, std::shared_ptr<OpenFile>>> all(files_.begin(), files_.end());
  files_.clear();
  return all;
}

}  // namespace corvane::sftp
