// Run in the foreground: Start, the wait for SIGTERM or SIGINT, then Stop.
#include <signal.h>
#include <unistd.h>

#include <atomic>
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
  ~Callbacks() override {
    if (sender.joinable()) sender.join();
  }

  int signal = 0;
  Error startError, stopError;
  std::atomic<int> starts{0}, stops{0};
  std::thread sender;
};

std::unique_ptr<Service> OnSystemV(Interface& callbacks, const TempDir& root) {
  std::filesystem::create_directories(root / "etc/init.d");
  auto s = New(callbacks, Config{"corvane", "Corvane", "", "/opt/corvane/corvane"},
               Host{root.path(), std::make_shared<RecordingRunner>()});
  return std::move(s).value();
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

TEST(Run, RestoresTheSignalHandlingItFound) {
  TempDir root;
  Callbacks cb;
  cb.signal = SIGTERM;
  struct sigaction before {};
  before.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &before, nullptr);
  EXPECT_FALSE(OnSystemV(cb, root)->Run());
  struct sigaction after {};
  sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
}

}  // namespace
}  // namespace corvane::service
