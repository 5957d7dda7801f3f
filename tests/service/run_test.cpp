// Run in the foreground: Start, the wait for SIGTERM or SIGINT (SIGHUP reloading meanwhile),
// then Stop.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "service/recording_runner.h"
#include "service/service.h"

namespace corvane::service {
namespace {

using corvane::service::testing::RecordingRunner;
using corvane::testing::TempDir;

// Records the calls; Start can fail, or send a signal to this process from another thread
// once it has returned (as the server's own tasks would run beside the waiting thread).
class Callbacks : public Interface {
 public:
  Error Start(Service&) override {
    ++starts;
    if (startError) return startError;
    if (signal != 0) sender = std::thread([sig = signal] { kill(getpid(), sig); });
    return Error();
  }
  Error Stop(Service&) override {
    ++stops;
    return stopError;
  }
  void Reload(Service&) override { ++reloads; }
  ~Callbacks() override {
    if (sender.joinable()) sender.join();
  }

  int signal = 0;
  Error startError, stopError;
  std::atomic<int> starts{0}, stops{0}, reloads{0};
  std::thread sender;
};

std::unique_ptr<Service> OnSystemV(Interface& callbacks, const TempDir& root) {
  std::filesystem::create_directories(root / "etc/init.d");
  auto s = New(callbacks, Config{"corvane", "Corvane", "", "/opt/corvane/corvane"},
               Host{root.path(), std::make_shared<RecordingRunner>()});
  return std::move(s).Value();
}

TEST(Run, StopsOnEitherTerminationSignalAndReturnsStopsResult) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir root;
    Callbacks cb;
    cb.signal = sig;
    cb.stopError = Error("check PID failed:gone");
    Error err = OnSystemV(cb, root)->Run();
    EXPECT_EQ(err.Message(), "check PID failed:gone") << sig;
    EXPECT_EQ(cb.starts, 1);
    EXPECT_EQ(cb.stops, 1);
  }
}

TEST(Run, AFailedStartReturnsAtOnceWithoutStop) {
  TempDir root;
  Callbacks cb;
  cb.startError = Error("Corvane is running...");
  Error err = OnSystemV(cb, root)->Run();
  EXPECT_EQ(err.Message(), "Corvane is running...");
  EXPECT_EQ(cb.stops, 0);
}

// Each SIGHUP calls Reload on the waiting thread and the wait goes on; SIGTERM then stops.
TEST(Run, ReloadsOnEachHangupUntilTerminated) {
  class Reloading : public Callbacks {
   public:
    Error Start(Service& s) override {
      Callbacks::Start(s);
      sender = std::thread([this] {
        for (int i = 1; i <= 2; ++i) {
          kill(getpid(), SIGHUP);
          while (reloads < i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        kill(getpid(), SIGTERM);
      });
      return Error();
    }
    void Reload(Service& s) override {
      waitingThread = pthread_self();
      Callbacks::Reload(s);
    }
    pthread_t waitingThread{};
  };
  TempDir root;
  Reloading cb;
  const pthread_t self = pthread_self();
  EXPECT_FALSE(OnSystemV(cb, root)->Run());
  EXPECT_EQ(cb.reloads, 2);
  EXPECT_EQ(cb.stops, 1);
  EXPECT_TRUE(pthread_equal(cb.waitingThread, self));
}

TEST(Run, RestoresTheSignalHandlingItFound) {
  TempDir root;
  Callbacks cb;
  cb.signal = SIGTERM;
  struct sigaction before {};
  before.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &before, nullptr);
  sigaction(SIGHUP, &before, nullptr);
  EXPECT_FALSE(OnSystemV(cb, root)->Run());
  for (int sig : {SIGTERM, SIGHUP}) {
    struct sigaction after {};
    sigaction(sig, nullptr, &after);
    EXPECT_EQ(after.sa_handler, SIG_IGN) << sig;
  }
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigaction(SIGHUP, &defaults, nullptr);
}

}  // namespace
}  // namespace corvane::service
