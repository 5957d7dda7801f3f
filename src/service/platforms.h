#pragma once

#include <memory>

#include "service/service.h"

namespace corvane::service {

// One handle per service manager; New picks among them.
std::unique_ptr<Service> NewSystemd(Interface& callbacks, Config config, Host host);
std::unique_ptr<Service> NewUpstart(Interface& callbacks, Config config, Host host);
std::unique_ptr<Service> NewSystemV(Interface& callbacks, Config config, Host host);

}  // namespace corvane::service
