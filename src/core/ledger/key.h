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
//
// An IPv6 prefix is taken too, as ADDRESS-LENGTH or ADDRESS/LENGTH with a length from 1 to 128:
// its key is the prefix's first address, "-" and the length ("2001:db8:1:2::-64"), since a file
// name cannot hold "/". A length of 128 is the address itself.
Result<std::string> Key(std::string_view address);

// The key that a client at address is counted under when IPv6 clients are counted by prefixes
// of prefixLength bits (1 to 128): its prefix's key for an IPv6 address, the address's own key
// for an IPv4 one (an IPv4-mapped one included). A prefixLength of 0 counts every address on
// its own.
Result<std::string> CountingKey(std::string_view address, int prefixLength);

}  // namespace corvane::core::ledger
