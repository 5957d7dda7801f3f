#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/result.h"

namespace corvane::core::ledger {

// Keeps the lockout folder small, in a thread of its own: it forgets (Forget) the ledgers that
// hold no lock in force and were last written more than the setting's minutes ago. It looks at
// the setting every wake; a pass runs at once when the setting becomes one (at the start, or a
// reload that sets or changes it), and then every setting's minutes, at most every ten minutes.
// Each pass holds the folder's lock only a batch at a time.
class Sweeper {
 public:
  // minutes: the setting in force, 0 or less for none. report: the outcome of each pass (how
  // many ledgers it removed, or why it failed).
  static Result<std::unique_ptr<Sweeper>> Start(std::string folder, std::function<int64_t()> minutes,
                                                std::function<void(const Result<size_t>&)> report,
                                                std::chrono::milliseconds wake = std::chrono::minutes(1));
  // Waits for a pass under way to end.
  ~Sweeper();

 private:
  Sweeper() = default;
  void run(const std::string& folder, const std::function<int64_t()>& minutes,
           const std::function<void(const Result<size_t>&)>& report, std::chrono::milliseconds wake);

  std::mutex mu_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace corvane::core::ledger
