// The corvane executable: with no argument it runs the SFTP service under the host's
// service manager; with a command word it performs one administrative command and exits.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/sftp/config.h"
#include "core/sftp/sftp.h"
#include "formatter/util/path.h"
#include "logging/logger.h"
#include "main/application.h"
#include "main/commands.h"
#include "main/texts.h"
#include "service/service.h"
#include "system/process/process.h"

namespace corvane::main {
namespace {

// The executable as it was invoked (PATH searched, made absolute, symbolic links kept): the
// service manager runs this path, so the installed service finds the same configuration,
// key and ledgers beside it that the administrative commands use.
std::string InvokedExecutable() {
  auto path = formatter::util::ExecutablePath();
  return path.Ok() ? path.Value() : "";
}

// The no-argument path: the service in the foreground until SIGTERM or SIGINT.
void RunService(Application& app, service::Service& service) {
  if (app.PortStatus()) {
    app.Logger().Errorf("%s is running...", kDisplayName);
    return;
  }
  for (std::string_view block : {kAbout, kBanner, kUsage}) {
    PrintOut(block);
    PrintOut("\n");
  }
  if (auto err = service.Run()) app.Logger().Errorf("Run:%s,Error:%s", kDisplayName, err);
}

// The words every command-line user tries first. They print and end before the
// configuration is read, so that asking never creates or changes a file. False for any other
// word.
bool PrintedVersionOrHelp(std::string_view word) {
  if (word == "--version") {
    PrintOut(std::string(kDisplayName) + " " + std::string(kVersion) + "\n");
    return true;
  }
  if (word == "--help" || word == "-h" || word == "help") {
    PrintOut(kUsage);
    PrintOut("\n");
    return true;
  }
  return false;
}

int Main(int argc, char** argv) {
  if (argc >= 2 && PrintedVersionOrHelp(argv[1])) return 0;
  // A write beyond the file-size limit (RLIMIT_FSIZE) then fails with EFBIG and is reported,
  // instead of the signal ending the process in the middle of a save or an upload.
  std::signal(SIGXFSZ, SIG_IGN);
  service::Config record{kServiceName, kDisplayName, kDescription, InvokedExecutable()};
  // Every file of the system lies beside the executable; without its folder no command may
  // touch any file, lest it act on another folder.
  auto path = formatter::util::GetCurrentPath();
  if (!path.Ok()) {
    logging::Default().Errorf("Initialization:%s,Error:%s", kDisplayName, path.Error());
    return 0;
  }
  auto config = core::sftp::LoadConfig(path.Value(), kServiceName);
  core::sftp::UseLogSettings(logging::Default(), config);
  // A stop lets sessions finish for the grace, and the manager must not kill the service first.
  if (config.ShutdownGraceTime > 0) record.StopWaitSeconds = static_cast<int>(std::min<int64_t>(config.ShutdownGraceTime, INT32_MAX - 30)) + 30;
  Application app(config, system::process::Process::New(), path.Value());

  auto service = service::New(app, record);
  if (!service.Ok()) {
    app.Logger().Errorf("Initialization:%s,Error:%s", kDisplayName, service.Error());
    return 0;
  }
  if (argc < 2) {
    app.MakeFrame();
    RunService(app, *service.Value());
    // Without a stop grace the accept loop is still running on its own thread; end without
    // tearing down what it uses.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto err = RunCommand(app, *service.Value(), args)) app.Logger().Errorf("Args:%s,Error:%s", args[0], err);
  return 0;
}

}  // namespace
}  // namespace corvane::main

int main(int argc, char** argv) { return corvane::main::Main(argc, argv); }
