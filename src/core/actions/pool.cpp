/*
 * Queues the actions that server events call for and runs them on a small set of threads, as
 * commands or as POSTs with retries. Fire puts one Run per interested action on the queue, work
 * takes them off in order, and run hands each to runCommand or post, which log and count the
 * result. The queue, the thread list and the run counters change only under mu_, which is let go
 * while an action runs. Stop first lets the queue drain, then sets abandon_, which commands,
 * transfers and pauses between tries all watch.
 */
#include "core/actions/pool.h"

#include <algorithm>

#include "core/actions/command.h"
#include "core/actions/post.h"
#include "system/thread/thread.h"

namespace corvane::core::actions {

namespace {

// The first kOutputKept bytes of an output, noting how much more it wrote.
std::string Kept(const std::string& kept, size_t bytes) {
  std::string text = formatter::util::Sprintf("%q", kept);
  // With 10000 bytes written and 4096 of them kept, the text ends in " (10000 bytes, the first
  // 4096 kept)".
  if (bytes > kept.size()) text += formatter::util::Sprintf(" (%d bytes, the first %d kept)", bytes, kept.size());
  return text;
}

}  // namespace

Actions::Actions(logging::Logger& logger, metrics::Metrics* metrics, PoolOptions options)
    : logger_(logger), metrics_(metrics), options_(options), actions_(std::make_shared<const ActionList>()) {}

Actions::~Actions() { Stop(kStopWait); }

void Actions::Use(ActionList actions) {
  // The list is built before the lock is taken, so Fire waits for no more than a change of
  // pointer. Runs already queued hold the old list through their own shared_ptr, so the index they
  // carry stays valid.
  auto list = std::make_shared<const ActionList>(std::move(actions));
  std::lock_guard lock(mu_);
  actions_ = std::move(list);
}

bool Actions::Any() const {
  std::lock_guard lock(mu_);
  return !actions_->empty();
}

void Actions::Fire(const Event& event) {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  size_t queued = 0;
  for (size_t i = 0; i < actions_->size(); ++i) {
    if (!(*actions_)[i].Wants(event.kind, event.account)) continue;
    // Checked per action, under one hold of the lock, so an event can be queued for some of its
    // actions and dropped for others: with 1023 runs waiting, a limit of 1024 and three actions
    // that want it, the first is queued and two are dropped.
    if (queue_.size() >= options_.queue) {
      if (droppedInBurst_++ == 0) {
        logger_.Warnf("actions: the queue is full (%d runs waiting), events are dropped until it empties",
                      queue_.size());
      }
      if (metrics_) metrics_->ActionDropped();
      continue;
    }
    queue_.push_back(Run{actions_, i, event});
    startThreads();
    ++queued;
  }
  // Woken after the lock is let go, so that a thread woken does not at once wait for it.
  lock.unlock();
  for (; queued > 0; --queued) wake_.notify_one();
}

void Actions::startThreads() {
  // The first run queued starts all the threads, not one per run; later calls find the count
  // reached and do nothing. A new thread blocks on mu_ in work until Fire lets the lock go.
  while (threads_.size() < options_.threads) {
    Result<std::thread> thread = system::thread::Start("action", [this] { work(); });
    if (!thread.Ok()) {
      // The threads that did start run the queue; the next run tries again.
      logger_.Errorf("actions: cannot start a thread: %s", thread.Error());
      return;
    }
    threads_.push_back(std::move(thread).Value());
  }
}

void Actions::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    // An empty queue here means the stop has begun. Since the queue is looked at rather than
    // stopping_, runs still waiting at a stop are worked off before the thread ends.
    if (queue_.empty()) return;
    // Moved out of the queue, so that the list and the event stay alive in this thread while the
    // lock is off and others change the queue.
    Run next = std::move(queue_.front());
    queue_.pop_front();
    if (queue_.empty() && droppedInBurst_ > 0) {
      logger_.Warnf("actions: the queue has emptied; %d runs were dropped while it was full", droppedInBurst_);
      droppedInBurst_ = 0;
    }
    // Raised in the same hold of the lock as the pop; otherwise Stop could see an empty queue and
    // no run under way while this one is about to start.
    ++running_;
    lock.unlock();
    run((*next.list)[next.index], next.event);
    lock.lock();
    --running_;
    // All are woken because Stop and the pauses between tries wait on the same condition variable;
    // waking just one could pick a pause and leave Stop asleep.
    changed_.notify_all();
  }
}

void Actions::Stop(std::chrono::milliseconds wait) {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    wake_.notify_all();
    // False means that the time ran out with runs still queued or under way; a pool that is idle
    // passes at once.
    if (!changed_.wait_for(lock, wait, [this] { return queue_.empty() && running_ == 0; })) {
      logger_.Warnf("actions: stop: %d runs under way are ended and %d waiting are abandoned", running_,
                    queue_.size());
      queue_.clear();
      // Set under mu_, so that a pause which has just checked it cannot miss the wake-up below. It
      // is atomic because commands and transfers read it without the lock.
      abandon_ = true;
      changed_.notify_all();
    }
    // The threads are taken out under the lock but joined without it, since each needs mu_ to
    // finish its run and leave work. A second Stop, such as the destructor's, finds none left to
    // join.
    threads = std::move(threads_);
    threads_.clear();
  }
  for (std::thread& thread : threads) thread.join();
}

bool Actions::pauseUnlessAbandoned(std::chrono::milliseconds pause) {
  std::unique_lock lock(mu_);
  // A run that ends elsewhere also signals changed_; the predicate then sends this wait back to
  // sleep for the rest of its pause.
  return !changed_.wait_for(lock, pause, [this] { return abandon_.load(); });
}

void Actions::count(metrics::ActionResult result) {
  if (metrics_) metrics_->ActionRan(result);
}

void Actions::run(const Action& action, const Event& event) {
  if (action.command.empty()) {
    post(action, event);
  } else {
    runCommand(action, event);
  }
}

void Actions::runCommand(const Action& action, const Event& event) {
  const std::string& program = action.command.front();
  const char* name = EventName(event.kind);
  Result<CommandOutcome> ran = RunCommand(action.command, Environment(event), action.timeout, abandon_);
  // This is a command that could not be run at all; one that ran and ended badly has an outcome
  // and is told apart below.
  if (!ran.Ok()) {
    logger_.Errorf("action: command %q for %s cannot run: %s", program, name, ran.Error());
    count(metrics::ActionResult::kFailed);
    return;
  }
  const CommandOutcome& o = ran.Value();
  const std::string outputs = "stdout=" + Kept(o.out, o.outBytes) + " stderr=" + Kept(o.err, o.errBytes);
  using End = CommandOutcome::End;
  switch (o.end) {
    case End::kExited:
      if (o.code == 0) {
        logger_.Infof("action: command %q for %s exited with status 0, %s", program, name, outputs);
        count(metrics::ActionResult::kOk);
      } else {
        logger_.Errorf("action: command %q for %s exited with status %d, %s", program, name, o.code, outputs);
        count(metrics::ActionResult::kFailed);
      }
      break;
    case End::kSignalled:
      logger_.Errorf("action: command %q for %s ended by signal %d, %s", program, name, o.code, outputs);
      count(metrics::ActionResult::kFailed);
      break;
    case End::kTimedOut:
      logger_.Errorf("action: command %q for %s ran past its timeout of %d s, its process group is killed, %s",
                     program, name, action.timeout.count(), outputs);
      count(metrics::ActionResult::kTimeout);
      break;
    case End::kStopped:
      logger_.Errorf("action: command %q for %s is killed as the server stops, %s", program, name, outputs);
      count(metrics::ActionResult::kFailed);
      break;
  }
}

void Actions::post(const Action& action, const Event& event) {
  const char* name = EventName(event.kind);
  // Bytes that are not UTF-8 cannot go into JSON as they are: they become U+FFFD.
  const std::string body = JsonOf(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // retries counts the tries after the first: the default of 3 makes 4 tries, with pauses of 1, 2
  // and 4 s between them under the default options.
  const int tries = action.retries + 1;
  std::chrono::milliseconds pause = options_.firstBackoff;
  PostOutcome o;
  for (int attempt = 1;; ++attempt) {
    o = PostJson(action.url, body, action.timeout, abandon_);
    if (o.Ok()) {
      // The URL as shown is worked out only for a log that writes it: this is every event's path.
      if (logger_.Enabled(logging::DebugLevel)) {
        logger_.Debugf("action: POST %q for %s answered %d", UrlForLog(action.url), name, o.status);
      }
      count(metrics::ActionResult::kOk);
      return;
    }
    // Leaves before the pause, so the last failure is reported without a further wait.
    if (attempt == tries || abandon_) break;
    logger_.Debugf("action: POST %q for %s failed (try %d of %d): %s; next try in %d ms", UrlForLog(action.url), name, attempt,
                   tries, o.status ? formatter::util::Sprintf("status %d", o.status) : o.error, pause.count());
    if (!pauseUnlessAbandoned(pause)) break;
    // With the default options the pauses go 1, 2, 4, 8, 16 and then 30 s, as the doubled 32 s is
    // cut to maxBackoff.
    pause = std::min(pause * 2, options_.maxBackoff);
  }
  const std::string why = o.status ? formatter::util::Sprintf("status %d", o.status) : o.error;
  if (abandon_) {
    logger_.Errorf("action: POST %q for %s is abandoned as the server stops: %s", UrlForLog(action.url), name, why);
    count(metrics::ActionResult::kFailed);
    return;
  }
  logger_.Errorf("action: POST %q for %s failed after %d tries: %s", UrlForLog(action.url), name, tries, why);
  // Only the last try decides the result: earlier timeouts followed by a status 500 count as
  // failed, not as a timeout.
  count(o.timedOut ? metrics::ActionResult::kTimeout : metrics::ActionResult::kFailed);
}

}  // namespace corvane::core::actions
