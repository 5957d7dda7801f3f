/*
 * Picks the service manager handle for a host. New checks the name before it probes anything, then
 * tests for systemd, upstart and System V init in that order and hands callbacks, config and host
 * to the first match. The shorter overload does the same on the real machine.
 */
#include "service/service.h"

#include <string_view>

#include "formatter/util/format.h"
#include "service/files.h"
#include "service/platforms.h"

namespace corvane::service {
namespace {

// The name becomes a file name and a command argument: nothing that could change either.
bool IsValidName(std::string_view name) {
  // A leading "-" could be taken for an option and a leading "." would allow ".."; "/" fails in
  // the loop below.
  if (name.empty() || name.front() == '.' || name.front() == '-') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '@' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsUpstart(CommandRunner& runner) {
  auto result = runner.Run({"initctl", "--version"});
  // A host without initctl gives an error result, which counts as no.
  return result.Ok() && result.Value().exitCode == 0 && result.Value().output.find("upstart") != std::string::npos;
}

}  // namespace

const Error& ErrNoServiceSystem() {
  static const Error err("No service system detected.");
  return err;
}

const Error& ErrNotInstalled() {
  static const Error err("the service is not installed");
  return err;
}

Result<std::unique_ptr<Service>> New(Interface& callbacks, Config config) {
  return New(callbacks, std::move(config), SystemHost());
}

Result<std::unique_ptr<Service>> New(Interface& callbacks, Config config, Host host) {
  if (!IsValidName(config.Name)) {
    return Error(formatter::util::Sprintf("invalid service name %q", config.Name));
  }
  if (IsDirectory(host.root + "/run/systemd/system")) {
    return NewSystemd(callbacks, std::move(config), std::move(host));
  }
  if (IsUpstart(*host.runner)) return NewUpstart(callbacks, std::move(config), std::move(host));
  // Tested last, since systemd and upstart hosts often have this directory too.
  if (IsDirectory(host.root + "/etc/init.d")) {
    return NewSystemV(callbacks, std::move(config), std::move(host));
  }
  return ErrNoServiceSystem();
}

}  // namespace corvane::service
