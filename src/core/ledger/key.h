#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::core::ledger {

// The key that names an address's ledger, for a client's address as the server sees it and
// for one typed by the operator alike. Only an IPv4 or IPv6 address literal is taken (no
// brackets, port, zone or host name), since the key becomes part of a file name. The key is
// IPv4 dotted decimal, IPv6 in its canonical compressed lower-case text, and an IPv4-mapped
// IPv6 address in its IPv4 form, so that every way of writing one address names one ledger.
Result<std::string> Key(std::string_view address);

}  // namespace corvane::core::ledger
