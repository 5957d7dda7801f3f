// Clearing the lockout folder while logins go on.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/ledger/ledger.h"
#include "support/temp_dir.h"

namespace corvane::core::ledger {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::WriteFile;

// Clearing a large folder leaves the lock free between its batches: a login that comes while it
// runs gets the lock long before the clear is through.
TEST(LedgerClear, LetsLoginsInWhileItRuns) {
  TempDir dir;
  const std::string folder = Folder(dir.path() + "/");
  constexpr int kLedgers = 20000;
  fs::create_directories(folder);
  for (int i = 0; i < kLedgers; ++i) {
    WriteFile(folder + "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".log", "1");
  }
  // The clear goes in the folder's listing order: once the first entry is gone, it is under way.
  fs::path first;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename() != ".lock") {
      first = entry.path();
      break;
    }
  }
  std::thread clear([&] { EXPECT_FALSE(Clear(folder)); });
  while (fs::exists(first)) std::this_thread::yield();
  size_t left = 0;
  {
    auto login = Ledger::Open(folder, "192.0.2.7");
    EXPECT_TRUE(login.Ok());
    for (const auto& entry : fs::directory_iterator(folder)) left += entry.path().extension() == ".log" ? 1 : 0;
  }
  clear.join();
  EXPECT_GT(left, kLedgers / 2) << "ledgers left when a login got the lock";
  EXPECT_EQ(corvane::testing::ListDir(folder), std::vector<std::string>{".lock"});
}

}  // namespace
}  // namespace corvane::core::ledger
