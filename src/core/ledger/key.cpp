#include "core/ledger/key.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>

#include "formatter/util/format.h"

namespace corvane::core::ledger {
namespace {

Error notAnAddress(std::string_view address) {
  return Error(formatter::util::Sprintf("ip %q is not an IPv4 or IPv6 address!", std::string(address)));
}

// The key of an IPv6 address (not IPv4-mapped) cut to its first length bits.
std::string prefixKey(in6_addr v6, int length) {
  for (int bit = length; bit < 128; ++bit) v6.s6_addr[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  char out[INET6_ADDRSTRLEN] = {};
  std::string key = inet_ntop(AF_INET6, &v6, out, sizeof out);
  return length == 128 ? key : key + "-" + std::to_string(length);
}

// A plain address literal: its key, and for IPv6 the parsed address (null for IPv4).
Result<std::string> plainKey(const std::string& text, in6_addr* v6Out) {
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return std::string(inet_ntop(AF_INET, &v4, out, sizeof out));
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return std::string(inet_ntop(AF_INET, &v6.s6_addr[12], out, sizeof out));
    if (v6Out) *v6Out = v6;
    return std::string(inet_ntop(AF_INET6, &v6, out, sizeof out));
  }
  return notAnAddress(text);
}

}  // namespace

Result<std::string> Key(std::string_view address) {
  size_t cut = address.find_last_of("-/");
  if (cut == std::string_view::npos) return plainKey(std::string(address), nullptr);
  std::string_view digits = address.substr(cut + 1);
  int length = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  in6_addr v6{};
  bool plainDigits = ec == std::errc() && end == digits.data() + digits.size() && !digits.starts_with('0');
  if (!plainDigits || length < 1 || length > 128) return notAnAddress(address);
  Result<std::string> key = plainKey(std::string(address.substr(0, cut)), &v6);
  // Only an IPv6 address has a prefix here; an IPv4 one leaves v6 all zero, as "::" does not.
  if (!key.Ok() || key.Value().find(':') == std::string::npos) return notAnAddress(address);
  return prefixKey(v6, length);
}

Result<std::string> CountingKey(std::string_view address, int prefixLength) {
  in6_addr v6{};
  Result<std::string> key = plainKey(std::string(address), &v6);
  if (!key.Ok() || prefixLength <= 0 || key.Value().find(':') == std::string::npos) return key;
  return prefixKey(v6, prefixLength > 128 ? 128 : prefixLength);
}

}  // namespace corvane::core::ledger
