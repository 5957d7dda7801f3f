// The locked addresses as a scrape shows them: counted in a real lockout folder in the
// background, never by the scrape itself.
#include "core/metrics/collector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/ledger/ledger.h"
#include "support/temp_dir.h"

namespace corvane::core::metrics {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::WriteFile;
using Clock = std::chrono::system_clock;

std::optional<double> LockedGauge(const Collector& collector) {
  for (const auto& family : collector.Collect()) {
    if (family.name == "corvane_addresses_locked") return family.metric.at(0).gauge.value;
  }
  return std::nullopt;
}

std::string Lock(int minutes) { return std::to_string(ledger::UnixNanos(Clock::now() + std::chrono::minutes(minutes))); }

// What a scrape shows, once it shows want (at most 20 s).
std::optional<double> GaugeOnceItIs(const Collector& collector, double want) {
  std::optional<double> seen;
  for (int i = 0; i < 200; ++i) {
    seen = LockedGauge(collector);
    if (seen == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return seen;
}

// An attack can leave a great many ledgers: a scrape then takes no longer than with none. Ten
// scrapes together take less than one walk of the folder.
TEST(CollectorTest, AScrapeDoesNotWalkTheLockoutFolder) {
  TempDir dir;
  const std::string folder = dir.path() + "/log/";
  fs::create_directories(folder);
  for (int i = 0; i < 20000; ++i) {
    WriteFile(folder + "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".log",
              i % 2 ? "3" : Lock(60));
  }
  Collector collector(std::make_shared<Metrics>(), folder);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(ledger::CountLocked(folder, Clock::now()).Value(), 10000u);
  const auto walk = std::chrono::steady_clock::now() - start;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) collector.Collect();
  const auto scrapes = std::chrono::steady_clock::now() - start;
  EXPECT_LT(scrapes, walk) << "ten scrapes against one walk of the folder";
  EXPECT_EQ(GaugeOnceItIs(collector, 10000), 10000);
}

// The gauge follows locks written, lifted and run out, a count behind at most.
TEST(CollectorTest, TheLockedGaugeFollowsTheFolder) {
  TempDir dir;
  const std::string folder = dir.path() + "/log/";
  Collector collector(std::make_shared<Metrics>(), folder);
  EXPECT_EQ(GaugeOnceItIs(collector, 0), 0) << "a folder not made yet holds no lock";
  fs::create_directories(folder + "sub");
  WriteFile(folder + "192.0.2.1.log", Lock(60));
  WriteFile(folder + "2001:db8::-64.log", Lock(60));
  WriteFile(folder + "sub/192.0.2.2.log", Lock(60));
  WriteFile(folder + "192.0.2.3.log", "6");
  WriteFile(folder + "192.0.2.4.log", Lock(-1));
  EXPECT_EQ(GaugeOnceItIs(collector, 3), 3);
  fs::remove(folder + "192.0.2.1.log");
  EXPECT_EQ(GaugeOnceItIs(collector, 2), 2);
}

}  // namespace
}  // namespace corvane::core::metrics
