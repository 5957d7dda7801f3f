#include "core/ledger/key.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "formatter/util/format.h"

namespace corvane::core::ledger {

Result<std::string> Key(std::string_view address) {
  std::string text(address);
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return std::string(inet_ntop(AF_INET, &v4, out, sizeof out));
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return std::string(inet_ntop(AF_INET, &v6.s6_addr[12], out, sizeof out));
    return std::string(inet_ntop(AF_INET6, &v6, out, sizeof out));
  }
  return Error(formatter::util::Sprintf("ip %q is not an IPv4 or IPv6 address!", text));
}

}  // namespace corvane::core::ledger
