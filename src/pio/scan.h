#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "pio/io.h"

namespace corvane::pio {

// Stops one or more background scans. Calling it sets their cancel flags; Wait blocks until
// their tasks have ended (which needs the end of the input or a line after the cancel).
class CancelFunc {
 public:
  struct Task {
    std::atomic<uint32_t> canceled{0};
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    void Finish();
  };

  CancelFunc() = default;
  explicit CancelFunc(std::vector<std::shared_ptr<Task>> tasks) : tasks_(std::move(tasks)) {}

  // One cancel function over the tasks of all of these.
  static CancelFunc All(const std::vector<CancelFunc>& cancels);

  void operator()() const;
  void Wait() const;

 private:
  std::vector<std::shared_ptr<Task>> tasks_;
};

// The longest line a scan accepts, its line feed included.
inline constexpr size_t kMaxScanLine = 65536;
inline const corvane::Error ErrTooLong{"token too long"};

// Reads r line by line. Lines end at a line feed, a carriage return just before it is dropped,
// and a last line without a line feed still counts.
class LineReader {
 public:
  explicit LineReader(Reader& r) : r_(r) {}
  // The next line without its end; at the end of input ErrEOF, for a line longer than
  // kMaxScanLine ErrTooLong, or the reader's error.
  corvane::Error Next(std::string& line);

 private:
  Reader& r_;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
};

}  // namespace corvane::pio
