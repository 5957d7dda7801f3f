// Every connection's thread, owned, and the stop of them all.
#include "core/sftp/connections.h"

#include "system/thread/thread.h"

namespace corvane::core::sftp {

ConnectionSet::~ConnectionSet() {
  EndAll();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (reaper_.joinable()) reaper_.join();
}

Error ConnectionSet::Start(std::unique_ptr<Connection> connection) {
  std::lock_guard lock(mu_);
  startReaperLocked();
  // The entry and its thread are set under the lock, which the thread takes before it lets go
  // of the entry: the thread never finds its entry without itself in it.
  auto entry = live_.insert(live_.end(), Entry{std::move(connection), std::thread()});
  Result<std::thread> thread = system::thread::Start("connection", [this, entry] {
    entry->connection->Serve();
    finished(entry);
  });
  if (!thread.Ok()) {
    live_.erase(entry);
    return thread.Error();
  }
  entry->thread = std::move(thread).Value();
  return Error();
}

void ConnectionSet::startReaperLocked() {
  if (reaper_.joinable()) return;
  // Without a reaper the threads of ended connections wait in finished_ for the stop.
  Result<std::thread> reaper = system::thread::Start("connection reaper", [this] { reap(); });
  if (reaper.Ok()) reaper_ = std::move(reaper).Value();
}

void ConnectionSet::reap() {
  std::unique_lock lock(mu_);
  while (true) {
    changed_.wait(lock, [this] { return !finished_.empty() || stopping_; });
    if (finished_.empty()) return;
    joinFinishedLocked(lock);
  }
}

void ConnectionSet::joinFinishedLocked(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> ended;
  ended.swap(finished_);
  joining_ += ended.size();
  lock.unlock();
  for (std::thread& thread : ended) thread.join();
  lock.lock();
  joining_ -= ended.size();
  changed_.notify_all();
}

void ConnectionSet::finished(std::list<Entry>::iterator entry) {
  std::unique_ptr<Connection> ended;  // closed outside the lock
  {
    std::lock_guard lock(mu_);
    ended = std::move(entry->connection);
  }
  ended.reset();
  {
    std::lock_guard lock(mu_);
    finished_.push_back(std::move(entry->thread));
    live_.erase(entry);
  }
  changed_.notify_all();
}

void ConnectionSet::Close() { closing_ = true; }

bool ConnectionSet::WaitUntilEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return changed_.wait_until(lock, deadline, [this] { return live_.empty(); });
}

void ConnectionSet::EndAll() {
  std::unique_lock lock(mu_);
  for (Entry& entry : live_) {
    if (entry.connection) entry.connection->End();
  }
  // Joined here or by the reaper: either way every thread is joined when this returns.
  while (!live_.empty() || !finished_.empty() || joining_ > 0) {
    if (!finished_.empty()) {
      joinFinishedLocked(lock);
    } else {
      changed_.wait(lock);
    }
  }
}

size_t ConnectionSet::Size() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

}  // namespace corvane::core::sftp
