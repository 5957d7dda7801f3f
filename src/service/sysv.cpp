#include <string>
#include <vector>

#include "formatter/util/format.h"
#include "service/files.h"
#include "service/platform.h"
#include "service/platforms.h"
#include "service/quote.h"

namespace corvane::service {
namespace {

using formatter::util::Sprintf;

// An LSB init script in plain sh. The service writes its own pid file beside the executable
// and removes it when it stops; the script finds the service through that file, and only
// trusts a pid that names a live process running the executable, so a stale file (after a
// crash or a reboot, when the number may belong to another process) is never acted on.
constexpr const char* kScript = R"script(#!/bin/sh
### BEGIN INIT INFO
# Provides:          %s
# Required-Start:    $remote_fs $syslog $network
# Required-Stop:     $remote_fs $syslog $network
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
# Short-Description: %s
# Description:       %s
### END INIT INFO

name=%s
cmd=%s
pid_file="$cmd.pid"
log_file="/var/log/$name.log"

# True while process $1 exists and is not a zombie (stopped or traced counts as alive).
alive() {
	state=$(sed -n 's/^State:[[:space:]]*\([[:alpha:]]\).*/\1/p' "/proc/$1/status" 2>/dev/null)
	[ -n "$state" ] && [ "$state" != Z ]
}

# Prints the pid from the pid file when that process is alive and runs $cmd.
running_pid() {
	pid=$(tr -d ' \t\r\n' 2>/dev/null < "$pid_file")
	case "$pid" in ''|*[!0-9]*) return 1 ;; esac
	alive "$pid" || return 1
	if [ "/proc/$pid/exe" -ef "$cmd" ] ||
		[ "$(tr '\000' '\n' 2>/dev/null < "/proc/$pid/cmdline" | head -n 1)" = "$cmd" ]; then
		echo "$pid"
		return 0
	fi
	return 1
}

do_start() {
	if pid=$(running_pid); then
		echo "$name is already running (pid $pid)"
		return 0
	fi
	rm -f "$pid_file"
	# Detached from this script's session and working directory, its output appended to
	# the log file.
	if command -v setsid >/dev/null 2>&1; then
		(cd / && setsid "$cmd" >>"$log_file" 2>&1 </dev/null &)
	else
		(cd / && nohup "$cmd" >>"$log_file" 2>&1 </dev/null &)
	fi
	# The pid file appears once the service has started; it then loads its host key and
	# opens its port, and ends at once when either fails.
	i=0
	while [ $i -lt 100 ]; do
		if pid=$(running_pid); then
			sleep 1
			if alive "$pid"; then
				echo "$name started (pid $pid)"
				return 0
			fi
			break
		fi
		sleep 0.1
		i=$((i + 1))
	done
	running_pid >/dev/null || rm -f "$pid_file"
	echo "$name failed to start; see $log_file" >&2
	return 1
}

do_stop() {
	if ! pid=$(running_pid); then
		rm -f "$pid_file"
		echo "$name is not running"
		return 0
	fi
	kill -TERM "$pid"
	i=0
	while alive "$pid"; do
		if [ $i -ge 300 ]; then
			echo "$name did not stop within 30 seconds; killing it" >&2
			kill -KILL "$pid"
			break
		fi
		sleep 0.1
		i=$((i + 1))
	done
	rm -f "$pid_file"
	echo "$name stopped"
}

# Has the running service read its configuration again (SIGHUP); LSB status 7 when none runs.
do_reload() {
	if ! pid=$(running_pid); then
		echo "$name is not running"
		return 7
	fi
	kill -HUP "$pid"
	echo "$name is reloading its configuration (pid $pid)"
}

do_status() {
	if pid=$(running_pid); then
		echo "$name is running (pid $pid)"
		return 0
	fi
	if [ -e "$pid_file" ]; then
		echo "$name is not running, but $pid_file exists"
		return 1
	fi
	echo "$name is not running"
	return 3
}

case "$1" in
	start) do_start ;;
	stop) do_stop ;;
	restart|force-reload) do_stop && do_start ;;
	reload) do_reload ;;
	status) do_status ;;
	*)
		echo "Usage: $0 {start|stop|restart|reload|force-reload|status}" >&2
		exit 2
		;;
esac
)script";

// The script's own wait for the service to end after SIGTERM, in seconds.
constexpr int kScriptStopWait = 30;

// The script with a longer wait in do_stop, counted in tenths of a second.
std::string withStopWait(std::string script, int seconds) {
  auto replace = [&script](const std::string& from, const std::string& to) {
    script.replace(script.find(from), from.size(), to);
  };
  replace(Sprintf("-ge %d ]", kScriptStopWait * 10), Sprintf("-ge %d ]", int64_t{seconds} * 10));
  replace(Sprintf("within %d seconds", kScriptStopWait), Sprintf("within %d seconds", seconds));
  return script;
}

class SystemVService : public PlatformService {
 public:
  using PlatformService::PlatformService;

  std::string Platform() const override { return "unix-systemv"; }

  Error Install() override {
    auto exe = Executable();
    if (!exe.Ok()) return exe.Error();
    std::string script =
        Sprintf(kScript, config_.Name, String(), Summary(), ShellQuote(config_.Name), ShellQuote(exe.Value()));
    if (config_.StopWaitSeconds > kScriptStopWait) script = withStopWait(script, config_.StopWaitSeconds);
    return InstallFile(ScriptPath(), script, 0755, {{"update-rc.d", config_.Name, "defaults"}});
  }

  // The script goes first: update-rc.d then removes the runlevel links that point nowhere.
  Error Uninstall() override {
    if (auto err = CheckInstalled(ScriptPath())) return err;
    if (auto err = RemoveFile(ScriptPath())) return err;
    return Exec({"update-rc.d", config_.Name, "remove"});
  }

  Error Start() override { return Control("start"); }
  Error Stop() override { return Control("stop"); }
  Error Restart() override { return Control("restart"); }

  // LSB status codes: 0 running; 1, 2 and 3 not running; anything else unknown.
  Result<State> Status() override {
    if (auto err = CheckInstalled(ScriptPath())) return err;
    std::vector<std::string> argv = {ScriptPath(), "status"};
    auto result = Query(argv);
    if (!result.Ok()) return result.Error();
    int code = result.Value().exitCode;
    if (code == 0) return State::kRunning;
    if (code >= 1 && code <= 3) return State::kStopped;
    return CheckExit(argv, result.Value());
  }

 private:
  std::string ScriptPath() const { return HostPath("/etc/init.d/" + config_.Name); }

  Error Control(const std::string& verb) {
    if (auto err = CheckInstalled(ScriptPath())) return err;
    return Exec({ScriptPath(), verb});
  }
};

}  // namespace

std::unique_ptr<Service> NewSystemV(Interface& callbacks, Config config, Host host) {
  return std::make_unique<SystemVService>(callbacks, std::move(config), std::move(host));
}

}  // namespace corvane::service
