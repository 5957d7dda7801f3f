// The three service managers against a temporary root and a recording runner: the files
// written, their permission bits, and the exact argument vectors run.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "service/recording_runner.h"
#include "service/service.h"

namespace corvane::service {
namespace {

using corvane::service::testing::RecordingRunner;
using corvane::testing::ReadFile;
using corvane::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Argv = std::vector<std::string>;

// Fills the callback parameter of New. The tests below control the service through commands given
// to the runner, so the callbacks have nothing to do.
class NoCallbacks : public Interface {
 public:
  Error Start(Service&) override { return Error(); }
  Error Stop(Service&) override { return Error(); }
  void Reload(Service&) override {}
};

// The fields are name, display name, description and executable. The description holds non-ASCII
// text, so the file comparisons also show that its bytes are written unchanged.
Config Corvane(std::string exe = "/opt/corvane/corvane") {
  return Config{"corvane", "Corvane", "Corvane服务端", std::move(exe)};
}

unsigned ModeOf(const std::string& path) {
  // Starts zeroed, so a missing file yields mode 0 and fails the comparison instead of giving a
  // random value. The struct keyword is needed because the function stat hides the type of the
  // same name.
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// One host kind: a temporary root laid out for it and a runner answering as it would.
class HostFixture : public ::testing::Test {
 protected:
  void Lay(const std::string& dir) { std::filesystem::create_directories(root / dir); }

  // Returns null if New fails. The failure is recorded with EXPECT because ASSERT can only be used
  // in functions that return void.
  std::unique_ptr<Service> Open(Config config = Corvane()) {
    auto s = New(callbacks, std::move(config), Host{root.path(), runner});
    EXPECT_TRUE(s.Ok()) << s.Error().Message();
    runner->calls.clear();  // detection is not what these tests look at
    return s.Ok() ? std::move(s).Value() : nullptr;
  }

  TempDir root;
  // Shared with the opened service, so a test can change the answers and read the recorded calls
  // while the service is in use.
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  NoCallbacks callbacks;
};

class Detection : public HostFixture {};

TEST_F(Detection, PicksTheManagerTheHostHas) {
  struct Case {
    std::vector<std::string> dirs;
    std::string initctl;  // what `initctl --version` prints; empty: it fails
    std::string platform;
  };
  // The first case has both a systemd directory and an initctl that answers as upstart, and
  // systemd wins. The last shows that a successful initctl is not enough: its output must name
  // upstart.
  const Case cases[] = {
      {{"run/systemd/system", "etc/init.d"}, "init (upstart 1.12.1)", "linux-systemd"},
      {{"etc/init.d"}, "init (upstart 1.12.1)\n", "linux-upstart"},
      {{"etc/init.d"}, "", "unix-systemv"},
      {{"etc/init.d"}, "initctl (sysvinit) 3.06", "unix-systemv"},
  };
  for (const auto& c : cases) {
    // Each case needs its own root, or the systemd directory of the first case would decide the
    // later ones too.
    TempDir r;
    for (const auto& d : c.dirs) std::filesystem::create_directories(r / d);
    auto run = std::make_shared<RecordingRunner>();
    run->answers["initctl --version"] = c.initctl.empty() ? CommandResult{127, ""} : CommandResult{0, c.initctl};
    auto s = New(callbacks, Corvane(), Host{r.path(), run});
    ASSERT_TRUE(s.Ok()) << s.Error().Message();
    EXPECT_EQ(s.Value()->Platform(), c.platform) << c.initctl;
  }
}

// The root is left empty and initctl fails, so none of the signs of a manager is present.
TEST_F(Detection, NoManagerIsAnError) {
  runner->answers["initctl --version"] = CommandResult{127, ""};
  auto s = New(callbacks, Corvane(), Host{root.path(), runner});
  ASSERT_FALSE(s.Ok());
  EXPECT_EQ(s.Error().Message(), "No service system detected.");
  EXPECT_TRUE(s.Error().Is(ErrNoServiceSystem()));
}

TEST_F(Detection, RefusesNamesThatAreNotPlainFileNames) {
  // Gives detection a manager to find, so that the failure can only come from the name. The name
  // becomes part of a file path and a command argument: "../evil" would lead out of the directory,
  // and "-x" would read as an option.
  Lay("etc/init.d");
  for (std::string name : {"", "../evil", "a b", "-x", "a/b", ".hidden"}) {
    Config c = Corvane();
    c.Name = name;
    auto s = New(callbacks, c, Host{root.path(), runner});
    EXPECT_FALSE(s.Ok()) << name;
  }
}

TEST_F(Detection, StringIsTheDisplayNameOrTheName) {
  Lay("etc/init.d");
  EXPECT_EQ(Open()->String(), "Corvane");
  Config c = Corvane();
  c.DisplayName.clear();
  EXPECT_EQ(Open(c)->String(), "corvane");
}

class Systemd : public HostFixture {
 protected:
  // Only the directory that identifies systemd is laid out. The one that receives the unit is
  // missing, so Install has to create it.
  void SetUp() override { Lay("run/systemd/system"); }
  std::string Unit() const { return root / "etc/systemd/system/corvane.service"; }
};

TEST_F(Systemd, InstallWritesTheUnitAndEnablesIt) {
  auto s = Open();
  // An Error converts to true when it holds a failure, so the FALSE checks in these tests mean
  // success.
  ASSERT_FALSE(s->Install());
  // Compared as a whole, so an added, dropped or reordered setting fails the test. $MAINPID has to
  // stay as it is, because systemd fills it in when it runs the command.
  EXPECT_EQ(ReadFile(Unit()),
            "[Unit]\n"
            "Description=Corvane服务端\n"
            "ConditionFileIsExecutable=/opt/corvane/corvane\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=/opt/corvane/corvane\n"
            "ExecReload=/bin/kill -HUP $MAINPID\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "LimitNOFILE=65536\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(ModeOf(Unit()), 0644u);
  // Checks the order too: systemd rereads its units before the new one is enabled.
  EXPECT_THAT(runner->calls,
              ElementsAre(Argv{"systemctl", "daemon-reload"}, Argv{"systemctl", "enable", "corvane.service"}));
}

TEST_F(Systemd, InstallTwiceIsRefusedAndKeepsTheUnit) {
  auto s = Open();
  ASSERT_FALSE(s->Install());
  std::string before = ReadFile(Unit());
  // Cleared so that the empty list below speaks only of the second Install, which must be refused
  // before it runs a command or touches the file.
  runner->calls.clear();
  Error err = s->Install();
  EXPECT_EQ(err.Message(), "Init already exists: " + Unit());
  EXPECT_EQ(ReadFile(Unit()), before);
  EXPECT_TRUE(runner->calls.empty());
}

// Without the removal, the next Install would be refused because the unit already exists. The
// error message is kept on one line: the break inside the output becomes "; " and the one at its
// end is dropped.
TEST_F(Systemd, AFailedEnableTakesTheUnitBackOut) {
  // Answers are looked up by the argument vector joined with spaces.
  runner->answers["systemctl enable corvane.service"] = CommandResult{1, "Failed to enable unit.\nAccess denied\n"};
  Error err = Open()->Install();
  EXPECT_EQ(err.Message(), "systemctl enable corvane.service: exit status 1: Failed to enable unit.; Access denied");
  EXPECT_FALSE(std::filesystem::exists(Unit()));
}

// The two settings need different escaping. Both double the percent sign, which starts a specifier
// in unit files. Only ExecStart is split into words and expands variables, so there the path is
// also quoted, $ becomes $$ and the inner quote gets a backslash.
TEST_F(Systemd, PathsThatNeedQuotingAreQuotedAndControlCharactersRefused) {
  ASSERT_FALSE(Open(Corvane("/opt/my corvane/100%/$x\"y"))->Install());
  std::string unit = ReadFile(Unit());
  EXPECT_THAT(unit, HasSubstr("\nConditionFileIsExecutable=/opt/my corvane/100%%/$x\"y\n"));
  EXPECT_THAT(unit, HasSubstr("\nExecStart=\"/opt/my corvane/100%%/$$x\\\"y\"\n"));

  // The unit from the install above has to go first, or the next ones would be refused for that
  // reason and the existence check would find the old file.
  std::filesystem::remove(Unit());
  // A line break in the path would begin a further setting in the unit. A relative path is refused
  // in the same way, before anything is written or run.
  for (std::string exe : {"/opt/a\nExecStartPre=/bin/evil", "relative/corvane"}) {
    Error err = Open(Corvane(exe))->Install();
    EXPECT_THAT(err.Message(), HasSubstr("cannot be registered as a service"));
    EXPECT_FALSE(std::filesystem::exists(Unit()));
    EXPECT_TRUE(runner->calls.empty());
  }
}

TEST_F(Systemd, ControlStatusAndUninstall) {
  auto s = Open();
  EXPECT_TRUE(s->Start().Is(ErrNotInstalled()));
  EXPECT_EQ(s->Status().Error().Message(), "the service is not installed");
  EXPECT_TRUE(s->Uninstall().Is(ErrNotInstalled()));
  // The answers so far came without asking systemctl, which shows that a service that is not
  // installed is noticed before a command is run.
  EXPECT_TRUE(runner->calls.empty());

  ASSERT_FALSE(s->Install());
  runner->calls.clear();
  EXPECT_FALSE(s->Start());
  EXPECT_FALSE(s->Stop());
  EXPECT_FALSE(s->Restart());
  EXPECT_THAT(runner->calls,
              ElementsAre(Argv{"systemctl", "start", "corvane.service"}, Argv{"systemctl", "stop", "corvane.service"},
                          Argv{"systemctl", "restart", "corvane.service"}));

  struct Case {
    CommandResult answer;
    State state;
  };
  // The printed word decides and not the exit code: code 3 means stopped with "inactive" or
  // "failed", but unknown with "activating". An unknown state is still a successful answer.
  for (const Case& c : {Case{{0, "active\n"}, State::kRunning}, Case{{3, "inactive\n"}, State::kStopped},
                        Case{{3, "failed\n"}, State::kStopped}, Case{{3, "activating\n"}, State::kUnknown}}) {
    runner->answers["systemctl is-active corvane.service"] = c.answer;
    auto st = s->Status();
    ASSERT_TRUE(st.Ok()) << c.answer.output;
    EXPECT_EQ(st.Value(), c.state) << c.answer.output;
  }
  // Output that names no state, here from a systemctl that cannot reach the bus, is an error and
  // not State::kUnknown.
  runner->answers["systemctl is-active corvane.service"] = CommandResult{1, "Failed to connect to bus\n"};
  EXPECT_FALSE(s->Status().Ok());

  runner->calls.clear();
  ASSERT_FALSE(s->Uninstall());
  EXPECT_FALSE(std::filesystem::exists(Unit()));
  // Uninstall issues no stop command, so a caller that wants the service stopped has to call Stop
  // first.
  EXPECT_THAT(runner->calls,
              ElementsAre(Argv{"systemctl", "disable", "corvane.service"}, Argv{"systemctl", "daemon-reload"}));
  // The failing is-active answer is still set, so ErrNotInstalled shows that the missing unit is
  // noticed before systemctl's answer matters.
  EXPECT_TRUE(s->Status().Error().Is(ErrNotInstalled()));
}

class Upstart : public HostFixture {
 protected:
  // No directory is laid out: the version answer alone selects upstart, and Install creates
  // etc/init itself.
  void SetUp() override { runner->answers["initctl --version"] = CommandResult{0, "init (upstart 1.12.1)\n"}; }
  std::string Job() const { return root / "etc/init/corvane.conf"; }
};

TEST_F(Upstart, InstallWritesTheJob) {
  auto s = Open();
  ASSERT_FALSE(s->Install());
  // "respawn limit 10 5" gives up after 10 restarts within 5 seconds, and "normal exit 0" keeps a
  // service that ended successfully from being started again.
  EXPECT_EQ(ReadFile(Job()),
            "description \"Corvane服务端\"\n"
            "\n"
            "start on filesystem or runlevel [2345]\n"
            "stop on runlevel [!2345]\n"
            "\n"
            "respawn\n"
            "respawn limit 10 5\n"
            "normal exit 0\n"
            "console log\n"
            "umask 022\n"
            "\n"
            "exec /opt/corvane/corvane\n");
  EXPECT_EQ(ModeOf(Job()), 0644u);
  // There is no enable step as with systemd, because the job's own "start on" line ties it to the
  // boot.
  EXPECT_THAT(runner->calls, ElementsAre(Argv{"initctl", "reload-configuration"}));
}

// Single quotes keep the space and $here literal. A quote inside them cannot be escaped directly,
// so it closes the string, adds an escaped quote and opens it again: it's becomes it'\''s.
TEST_F(Upstart, AnExecutableWithShellCharactersIsSingleQuoted) {
  ASSERT_FALSE(Open(Corvane("/opt/it's $here/corvane"))->Install());
  EXPECT_THAT(ReadFile(Job()), HasSubstr("\nexec '/opt/it'\\''s $here/corvane'\n"));
}

TEST_F(Upstart, ControlStatusAndUninstall) {
  auto s = Open();
  EXPECT_TRUE(s->Status().Error().Is(ErrNotInstalled()));
  ASSERT_FALSE(s->Install());
  runner->calls.clear();
  EXPECT_FALSE(s->Start());
  EXPECT_FALSE(s->Stop());
  EXPECT_FALSE(s->Restart());
  // Upstart knows the job by its bare name, without the suffix of the file.
  EXPECT_THAT(runner->calls, ElementsAre(Argv{"initctl", "start", "corvane"}, Argv{"initctl", "stop", "corvane"},
                                         Argv{"initctl", "restart", "corvane"}));

  // Both answers exit with 0, so the state has to come from the text: start/running or
  // stop/waiting.
  runner->answers["initctl status corvane"] = CommandResult{0, "corvane start/running, process 4242\n"};
  EXPECT_EQ(s->Status().Value(), State::kRunning);
  runner->answers["initctl status corvane"] = CommandResult{0, "corvane stop/waiting\n"};
  EXPECT_EQ(s->Status().Value(), State::kStopped);
  // A failing status command is reported as an error with the command, its exit status and its
  // output, and is not taken for a stopped service.
  runner->answers["initctl status corvane"] = CommandResult{1, "initctl: Unknown job: corvane\n"};
  EXPECT_EQ(s->Status().Error().Message(), "initctl status corvane: exit status 1: initctl: Unknown job: corvane");

  runner->calls.clear();
  ASSERT_FALSE(s->Uninstall());
  EXPECT_FALSE(std::filesystem::exists(Job()));
  EXPECT_THAT(runner->calls, ElementsAre(Argv{"initctl", "reload-configuration"}));
}

class SystemV : public HostFixture {
 protected:
  void SetUp() override { Lay("etc/init.d"); }
  std::string Script() const { return root / "etc/init.d/corvane"; }
};

TEST_F(SystemV, InstallWritesAnExecutableLsbScriptAndLinksIt) {
  // The apostrophe in the path checks the shell quoting of the generated script.
  auto s = Open(Corvane("/opt/it's/corvane"));
  ASSERT_FALSE(s->Install());
  std::string script = ReadFile(Script());
  // The script is run directly by its path, so it needs the execute bits that the unit and the job
  // file do without.
  EXPECT_EQ(ModeOf(Script()), 0755u);
  // A search with rfind from position 0 can match only at the start, so this checks that the
  // interpreter line and the LSB header come first.
  EXPECT_EQ(script.rfind("#!/bin/sh\n### BEGIN INIT INFO\n# Provides:          corvane\n", 0), 0u);
  EXPECT_THAT(script, HasSubstr("# Short-Description: Corvane\n# Description:       Corvane服务端\n"));
  // The shell builds the pid file name from cmd when the script runs, so here it is
  // /opt/it's/corvane.pid, next to the executable.
  EXPECT_THAT(script, HasSubstr("\nname='corvane'\ncmd='/opt/it'\\''s/corvane'\npid_file=\"$cmd.pid\"\n"));
  EXPECT_THAT(script, ::testing::Not(HasSubstr("%!")));  // every placeholder was filled
  EXPECT_THAT(runner->calls, ElementsAre(Argv{"update-rc.d", "corvane", "defaults"}));
}

TEST_F(SystemV, ControlRunsTheScriptAndStatusReadsItsExitCode) {
  auto s = Open();
  EXPECT_TRUE(s->Stop().Is(ErrNotInstalled()));
  ASSERT_FALSE(s->Install());
  runner->calls.clear();
  EXPECT_FALSE(s->Start());
  EXPECT_FALSE(s->Stop());
  EXPECT_FALSE(s->Restart());
  // The script is called by its full path inside the temporary root, not through a service
  // command.
  EXPECT_THAT(runner->calls, ElementsAre(Argv{Script(), "start"}, Argv{Script(), "stop"}, Argv{Script(), "restart"}));

  struct Case {
    int code;
    State state;
  };
  // Only the exit code counts, as the output is empty: 0 is running, while 1 and 3 both mean
  // stopped. Code 4 below is an error that carries the script's output.
  for (const Case& c : {Case{0, State::kRunning}, Case{1, State::kStopped}, Case{3, State::kStopped}}) {
    runner->answers[Script() + " status"] = CommandResult{c.code, ""};
    EXPECT_EQ(s->Status().Value(), c.state) << c.code;
  }
  runner->answers[Script() + " status"] = CommandResult{4, "unknown\n"};
  EXPECT_EQ(s->Status().Error().Message(), Script() + " status: exit status 4: unknown");

  // The script's own message has to reach the caller, since it tells where to look for the cause.
  runner->answers[Script() + " start"] = CommandResult{1, "corvane failed to start; see /var/log/corvane.log\n"};
  EXPECT_THAT(s->Start().Message(), HasSubstr("failed to start"));

  runner->calls.clear();
  ASSERT_FALSE(s->Uninstall());
  EXPECT_FALSE(std::filesystem::exists(Script()));
  // Takes back the links that "defaults" created at install. As with the other managers, no stop
  // is issued.
  EXPECT_THAT(runner->calls, ElementsAre(Argv{"update-rc.d", "corvane", "remove"}));
}

}  // namespace
}  // namespace corvane::service
