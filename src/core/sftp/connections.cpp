// Every connection's thread, owned, and the stop of them all.
#include "core/sftp/connections.h"

#include "system/thread/thread.h"

namespace corvane::core::sftp {

ConnectionSet::~ConnectionSet() { EndAll(); }

Error ConnectionSet::Start(std::unique_ptr<Connection> connection) {
  joinFinished();
  // The entry and its thread are set under the lock, which the thread takes before it lets go
  // of the entry: the thread never finds its entry without itself in it.
  std::lock_guard lock(mu_);
  auto entry = live_.insert(live_.end(), Entry{std::move(connection), std::thread()});
  Result<std::thread> thread = system::thread::Start("connection", [this, entry] {
    entry->connection->Serve();
    finished(entry);
  });
  if (!thread.ok()) {
    live_.erase(entry);
    return thread.error();
  }
  entry->thread = std::move(thread).value();
  return Error();
}

void ConnectionSet::finished(std::list<Entry>::iterator entry) {
  std::unique_ptr<Connection> ended;  // closed outside the lock
  {
    std::lock_guard lock(mu_);
    ended = std::move(entry->connection);
    finished_.push_back(std::move(entry->thread));
    live_.erase(entry);
  }
  ended.reset();
  changed_.notify_all();
}

void ConnectionSet::joinFinished() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(finished_);
  }
  for (std::thread& thread : ended) thread.join();
}

void ConnectionSet::Close() { closing_ = true; }

bool ConnectionSet::WaitUntilEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return changed_.wait_until(lock, deadline, [this] { return live_.empty(); });
}

void ConnectionSet::EndAll() {
  {
    std::unique_lock lock(mu_);
    for (Entry& entry : live_) entry.connection->End();
    changed_.wait(lock, [this] { return live_.empty(); });
  }
  joinFinished();
}

size_t ConnectionSet::Size() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

}  // namespace corvane::core::sftp
