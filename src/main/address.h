#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::main {

// The lockout ledger's key for an address typed by the operator. Only an IPv4 or IPv6
// address literal is taken (no brackets, port, zone or host name), since the key becomes
// part of a file path. The key is the address in the form the server records a client's:
// IPv4 dotted decimal, IPv6 in its canonical compressed lower-case text, and an IPv4-mapped
// IPv6 address as its IPv4 form.
Result<std::string> LedgerKey(std::string_view address);

}  // namespace corvane::main
