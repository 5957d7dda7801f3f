// Every command word of the built executable, run from a temporary folder: what it prints,
// what it logs, the files it changes and its exit status.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "main/corvane_folder.h"

namespace corvane::main::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Args = std::vector<std::string>;

TEST(Commands, NameAndPlatformCreateTheDefaultConfiguration) {
  CorvaneFolder f;
  Outcome name = f.Run({"name"});
  EXPECT_EQ(name.status, 0);
  EXPECT_THAT(name.plain, ElementsAre("Corvane"));
  EXPECT_EQ(ReadFile(f / "corvane.json"), kDefaultConfig);

  fs::remove(f / "corvane.json");
  Outcome platform = f.Run({"platform"});
  EXPECT_EQ(platform.status, 0);
  ASSERT_EQ(platform.plain.size(), 1u);
  EXPECT_THAT((std::vector<std::string>{"linux-systemd", "linux-upstart", "unix-systemv"}),
              Contains(platform.plain[0]));
  if (!fs::exists("/run/systemd/system") && fs::is_directory("/etc/init.d") && !fs::exists("/sbin/initctl")) {
    EXPECT_EQ(platform.plain[0], "unix-systemv");
  }
  EXPECT_EQ(ReadFile(f / "corvane.json"), kDefaultConfig);
  EXPECT_THAT(platform.Messages("ERRO"), IsEmpty());
}

// Words that are not commands, and sub-commands short of their values or unknown: one error
// record each, exit status 0, and the configuration file and ledger folder left alone.
TEST(Commands, FormatErrors) {
  struct Case {
    Args args;
    std::string error;
  };
  const Case cases[] = {
      {{"Install"}, "Args:Install,Error:no args"},
      {{"Help"}, "Args:Help,Error:no args"},
      {{"--Version"}, "Args:--Version,Error:no args"},
      {{""}, "Args:,Error:no args"},
      {{"users", "add"}, "Args:users,Error:format: users add username password dir"},
      {{"users", "add", "alice", "secret"}, "Args:users,Error:format: users add username password dir"},
      {{"users", "del", "alice"}, "Args:users,Error:format: users del username password"},
      {{"users", "passwd", "alice"}, "Args:users,Error:format: users passwd username password"},
      {{"users", "list"}, "Args:users,Error:format: users add|del"},
      {{"users", "ADD", "a", "b", "c"}, "Args:users,Error:format: users add|del"},
      {{"users", "key"}, "Args:users,Error:format: users key add|del"},
      {{"users", "key", "list", "alice"}, "Args:users,Error:format: users key add|del"},
      {{"users", "key", "add", "alice"}, "Args:users,Error:format: users key add username keyline"},
      {{"users", "key", "del", "alice"}, "Args:users,Error:format: users key del username fingerprint"},
      {{"users", "keys"}, "Args:users,Error:format: users keys username"},
      {{"ips", "add"}, "Args:ips,Error:format: ips add ip"},
      {{"ips", "del"}, "Args:ips,Error:format: ips del ip"},
      {{"ips", "list"}, "Args:ips,Error:format: ips add|del|clear"},
      {{"ips", "Clear"}, "Args:ips,Error:format: ips add|del|clear"},
  };
  CorvaneFolder f;
  f.Run({"name"});
  for (const auto& c : cases) {
    Outcome o = f.Run(c.args);
    EXPECT_EQ(o.status, 0) << c.error;
    EXPECT_THAT(o.Messages("ERRO"), ElementsAre(c.error));
    EXPECT_THAT(o.plain, IsEmpty()) << c.error;
    EXPECT_EQ(ReadFile(f / "corvane.json"), kDefaultConfig) << c.error;
    EXPECT_FALSE(FileExists(f / "log")) << c.error;
  }
}

// --version prints the version; --help, -h and help print the usage text. Each ends with
// status 0 and touches no file: no configuration is created where there was none.
TEST(Commands, VersionAndHelpPrintAndTouchNothing) {
  CorvaneFolder f;
  Outcome version = f.Run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.plain, ElementsAre("Corvane 1.0.0"));
  EXPECT_THAT(version.logs, IsEmpty());
  for (const char* word : {"--help", "-h", "help"}) {
    Outcome help = f.Run({word, "users"});
    EXPECT_EQ(help.status, 0) << word;
    EXPECT_EQ(help.out.find("\nUsage:\n\tcorvane [command]\n"), 0u) << word << help.out;
    EXPECT_NE(help.out.find("\t\t\t\tformat: users del username password\n"), std::string::npos) << word;
    EXPECT_THAT(help.logs, IsEmpty()) << word;
  }
  EXPECT_FALSE(FileExists(f / "corvane.json"));
  EXPECT_FALSE(FileExists(f / "log"));
}

}  // namespace
}  // namespace corvane::main::testing
