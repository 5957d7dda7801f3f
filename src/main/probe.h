#pragma once

#include <string_view>

namespace corvane::main {

// True when a TCP connection to address ("host:port"; an IPv6 host in brackets) succeeds.
// The connection is closed at once, nothing sent. A malformed address, a host that does not
// resolve and a refused or failed connection all answer false. No time limit of its own:
// the system's connect timeout applies.
bool CanConnect(std::string_view address);

}  // namespace corvane::main
