/*
 * Wakes at intervals in a background thread, asks for the current setting and, when a pass is due,
 * has Forget remove stale ledgers and reports the outcome. Start hands the callbacks to that
 * thread. The destructor sets stop_ under mu_, wakes the thread and joins it.
 */
#include "core/ledger/sweep.h"

#include <algorithm>

#include "core/ledger/ledger.h"
#include "system/thread/thread.h"

namespace corvane::core::ledger {
namespace {

constexpr std::chrono::minutes kLongestBetweenPasses{10};
// Far enough back for any setting, near enough that the time point cannot overflow.
constexpr int64_t kLongestSetting = int64_t{60} * 24 * 366 * 100;

}  // namespace

Result<std::unique_ptr<Sweeper>> Sweeper::Start(std::string folder, std::function<int64_t()> minutes,
                                                std::function<void(const Result<size_t>&)> report,
                                                std::chrono::milliseconds wake) {
  std::unique_ptr<Sweeper> sweeper(new Sweeper());
  // The thread keeps this raw pointer: it stays good when the unique_ptr moves to the caller, and
  // the destructor joins before the object goes.
  Sweeper* self = sweeper.get();
  Result<std::thread> thread = system::thread::Start(
      "lockout sweep", [self, folder = std::move(folder), minutes = std::move(minutes), report = std::move(report),
                        wake] { self->run(folder, minutes, report, wake); });
  if (!thread.Ok()) return thread.Error();
  sweeper->thread_ = std::move(thread).Value();
  return sweeper;
}

Sweeper::~Sweeper() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  stopped_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Sweeper::run(const std::string& folder, const std::function<int64_t()>& minutes,
                  const std::function<void(const Result<size_t>&)>& report, std::chrono::milliseconds wake) {
  int64_t passedWith = 0;  // the setting of the last pass
  std::chrono::steady_clock::time_point passedAt;
  std::unique_lock lock(mu_);
  while (!stop_) {
    // The cap, 52,704,000 minutes, is about 3.2e18 ns, which fits a signed 64-bit count.
    const int64_t setting = std::min(minutes(), kLongestSetting);
    // A setting of 3 is due every 3 minutes, one of 60 every 10.
    const auto every = std::min<std::chrono::minutes>(std::chrono::minutes(setting), kLongestBetweenPasses);
    const auto now = std::chrono::steady_clock::now();
    if (setting > 0 && (setting != passedWith || now - passedAt >= every)) {
      // Released for the pass so that the destructor can set stop_ meanwhile; the wait below then
      // returns at once.
      lock.unlock();
      const auto wall = std::chrono::system_clock::now();
      report(Forget(folder, wall, wall - std::chrono::minutes(setting)));
      passedWith = setting;
      passedAt = now;
      lock.lock();
    }
    stopped_.wait_for(lock, wake, [this] { return stop_; });
  }
}

}  // namespace corvane::core::ledger
