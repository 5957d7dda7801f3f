/*
 * Parses IP addresses and CIDR ranges into one form and tests whether a host falls in any of them.
 * Parse reduces each entry to a family, a 16-byte network and a prefix length, a single address
 * being a range with the full prefix. Contains parses the host the same way, masks it to each
 * range's prefix and compares the bytes. That works because Parse admits only networks with no
 * bits beyond their prefix.
 */
#include "core/net/address_list.h"

#include <arpa/inet.h>

#include "formatter/util/format.h"

namespace corvane::core::net {
namespace {

// The address in network order, and whether it is IPv6; false when text is no address literal.
bool ParseAddress(std::string_view text, bool& v6, std::array<uint8_t, 16>& bytes) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  // An IPv4 address fills only the first 4 bytes; the zeros after it let whole arrays be compared.
  bytes = {};
  if (inet_pton(AF_INET, s.c_str(), bytes.data()) == 1) {
    v6 = false;
    return true;
  }
  v6 = true;
  return inet_pton(AF_INET6, s.c_str(), bytes.data()) == 1;
}

// address with every bit beyond the first prefix bits cleared.
std::array<uint8_t, 16> Masked(const std::array<uint8_t, 16>& address, unsigned prefix) {
  std::array<uint8_t, 16> out{};
  for (unsigned i = 0; i < prefix; ++i) out[i / 8] |= static_cast<uint8_t>(address[i / 8] & (0x80 >> (i % 8)));
  return out;
}

// ::ffff:a.b.c.d. Read byte by byte: the bytes are not aligned as an in6_addr must be.
bool V4Mapped(const std::array<uint8_t, 16>& address) {
  for (size_t i = 0; i < 10; ++i) {
    if (address[i] != 0) return false;
  }
  return address[10] == 0xff && address[11] == 0xff;
}

Error NotAnEntry(const std::string& entry, std::string_view why) {
  return Error(formatter::util::Sprintf("%q %s", entry, why));
}

}  // namespace

Result<AddressList> AddressList::Parse(const std::vector<std::string>& entries) {
  AddressList list;
  for (const std::string& entry : entries) {
    const size_t slash = entry.find('/');
    Range range{};
    if (!ParseAddress(std::string_view(entry).substr(0, slash), range.v6, range.network)) {
      return NotAnEntry(entry, "is not an IP address or a CIDR range");
    }
    const unsigned bits = range.v6 ? 128 : 32;
    range.prefix = bits;
    if (slash != std::string::npos) {
      const std::string_view digits = std::string_view(entry).substr(slash + 1);
      unsigned prefix = 0;
      // At most three digits and no leading zero: "8" and "0" pass, "08" and "" do not.
      bool ok = !digits.empty() && digits.size() <= 3 && !(digits.size() > 1 && digits[0] == '0');
      for (char c : digits) {
        ok = ok && c >= '0' && c <= '9';
        prefix = prefix * 10 + static_cast<unsigned>(c - '0');
      }
      if (!ok || prefix > bits) return NotAnEntry(entry, "has no valid prefix length");
      range.prefix = prefix;
      if (Masked(range.network, prefix) != range.network) {
        return NotAnEntry(entry, "has bits set beyond its prefix length");
      }
    }
    if (range.v6 && V4Mapped(range.network)) {
      return NotAnEntry(entry, "is an IPv4-mapped IPv6 address: write it in IPv4 form");
    }
    list.ranges_.push_back(range);
  }
  return list;
}

bool AddressList::Contains(std::string_view host) const {
  bool v6;
  std::array<uint8_t, 16> address;
  if (!ParseAddress(host, v6, address)) return false;
  for (const Range& range : ranges_) {
    if (range.v6 == v6 && Masked(address, range.prefix) == range.network) return true;
  }
  return false;
}

}  // namespace corvane::core::net
