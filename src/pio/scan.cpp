/*
 * Splits a reader's bytes into lines and lets background scans be stopped and waited for.
 * LineReader serves lines from its buffer and reads another chunk only when no complete line is
 * left. A Task carries the cancel flag to the scan and the done flag back, and combined
 * CancelFuncs share their tasks with the ones they were made from.
 */
#include "pio/scan.h"

namespace corvane::pio {

void CancelFunc::Task::Finish() {
  std::lock_guard lock(mu);
  // Set under mu, so that a waiter between its test of done and its sleep cannot miss the
  // notification.
  done = true;
  cv.notify_all();
}

CancelFunc CancelFunc::All(const std::vector<CancelFunc>& cancels) {
  std::vector<std::shared_ptr<Task>> tasks;
  for (const auto& c : cancels) tasks.insert(tasks.end(), c.tasks_.begin(), c.tasks_.end());
  return CancelFunc(std::move(tasks));
}

void CancelFunc::operator()() const {
  for (const auto& t : tasks_) t->canceled.store(1);
}

void CancelFunc::Wait() const {
  for (const auto& t : tasks_) {
    std::unique_lock lock(t->mu);
    t->cv.wait(lock, [&] { return t->done; });
  }
}

corvane::Error LineReader::Next(std::string& line) {
  while (true) {
    std::string_view pending(buf_.data() + start_, buf_.size() - start_);
    size_t lf = pending.substr(0, kMaxScanLine).find('\n');
    if (lf != std::string_view::npos || (eof_ && !pending.empty())) {
      size_t end = lf != std::string_view::npos ? lf : pending.size();
      line.assign(pending.substr(0, end));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      start_ += lf != std::string_view::npos ? lf + 1 : end;
      return {};
    }
    if (eof_) return ErrEOF;
    if (pending.size() >= kMaxScanLine) return ErrTooLong;
    // pending points into buf_ and is stale from here on; the next pass builds it anew.
    buf_.erase(0, start_);
    start_ = 0;
    char chunk[4096];
    IoResult r = r_.Read(chunk, sizeof chunk);
    buf_.append(chunk, static_cast<size_t>(r.n > 0 ? r.n : 0));
    if (r.err.Is(ErrEOF)) {
      eof_ = true;
    } else if (r.err) {
      return r.err;
    }
  }
}

}  // namespace corvane::pio
