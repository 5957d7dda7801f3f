// The corvane executable: with no argument it runs the SFTP service under the host's
// service manager; with a command word it performs one administrative command and exits.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/sftp/config.h"
#include "core/sftp/sftp.h"
#include "formatter/util/path.h"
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
  auto program = formatter::util::ProgramArgument();
  if (!program.ok()) return "";
  auto found = formatter::util::LookPath(program.value());
  if (!found.ok()) return "";
  auto absolute = formatter::util::AbsPath(found.value());
  return absolute.ok() ? absolute.value() : "";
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

int Main(int argc, char** argv) {
  service::Config record{kServiceName, kDisplayName, kDescription, InvokedExecutable()};
  auto path = formatter::util::GetCurrentPath();
  std::string workingPath = path.ok() ? path.value() : "";
  auto config = core::sftp::LoadConfig(workingPath, kServiceName);
  Application app(core::sftp::New(config), system::process::Process::New(), workingPath);

  auto service = service::New(app, record);
  if (!service.ok()) {
    app.Logger().Errorf("Initialization:%s,Error:%s", kDisplayName, service.error());
    return 0;
  }
  if (argc < 2) {
    RunService(app, *service.value());
    // The accept loop is still running on its own thread; end without tearing down what it uses.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto err = RunCommand(app, *service.value(), args)) app.Logger().Errorf("Args:%s,Error:%s", args[0], err);
  return 0;
}

}  // namespace
}  // namespace corvane::main

int main(int argc, char** argv) { return corvane::main::Main(argc, argv); }
