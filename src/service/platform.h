#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/service.h"

namespace corvane::service {

// What the three service managers share: the configuration, the host, the callbacks, the
// foreground Run and the name.
class PlatformService : public Service {
 public:
  PlatformService(Interface& callbacks, Config config, Host host)
      : callbacks_(callbacks), config_(std::move(config)), host_(std::move(host)) {}

  std::string String() const override;
  Error Run() override;

 protected:
  // An absolute path of the host, under the host's root.
  std::string HostPath(std::string_view path) const { return host_.root + std::string(path); }
  // The absolute path the service manager is to run; refused when it cannot be written
  // into a service file safely (relative, or holding control characters).
  Result<std::string> Executable() const;
  // The description, or the display name when there is none.
  std::string Summary() const;
  Error Exec(const std::vector<std::string>& argv) const { return RunChecked(*host_.runner, argv); }
  Result<CommandResult> Query(const std::vector<std::string>& argv) const { return host_.runner->Run(argv); }

  // Writes the service manager's file for this service and runs `enable`; when a command
  // fails the file is taken out again, so that the install can be retried.
  Error InstallFile(const std::string& path, const std::string& content, unsigned mode,
                    const std::vector<std::vector<std::string>>& enable) const;
  // ErrNotInstalled() when path does not exist.
  Error CheckInstalled(const std::string& path) const;

  Interface& callbacks_;
  const Config config_;
  const Host host_;
};

}  // namespace corvane::service
