/*
 * Decides from the first bytes of a connection whether they are a PROXY header, and takes the
 * client's address and port out of it. Parse matches the bytes against the two signatures and
 * hands them to ParseV1 for the text form or ParseV2 for the binary one. No state is kept between
 * calls, so a caller with more bytes passes everything again from the start. Bytes after the
 * header are allowed, and the header's length tells where they begin.
 */
#include "core/proxy/header.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace corvane::core::proxy {
namespace {

constexpr std::string_view kV1Signature = "PROXY ";
constexpr uint8_t kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr size_t kV1Max = 107;
constexpr size_t kV2Fixed = 16;

// Version 2 address blocks: source and destination address, then source and destination port.
constexpr size_t kInetBlock = 4 + 4 + 2 + 2;
constexpr size_t kInet6Block = 16 + 16 + 2 + 2;
constexpr size_t kUnixBlock = 108 + 108;

Parsed Malformed(std::string problem) { return {Parsed::Status::kMalformed, {}, std::move(problem)}; }
Parsed Incomplete() { return {Parsed::Status::kIncomplete, {}, {}}; }
Parsed Complete(Header header) { return {Parsed::Status::kHeader, std::move(header), {}}; }

// How far bytes and signature agree: 0 none, 1 bytes is a proper prefix of it, 2 it begins bytes.
int Matches(std::span<const uint8_t> bytes, std::span<const uint8_t> signature) {
  const size_t n = std::min(bytes.size(), signature.size());
  // Compares only the length both have. Against "PROXY ", the bytes "PRO" give 1, "PROXY TCP4"
  // gives 2 and "SSH" gives 0.
  if (!std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), signature.begin())) return 0;
  return n < signature.size() ? 1 : 2;
}

// Expects address and port in network order, as a sockaddr stores them, so nothing is swapped.
// memcpy is used because the bytes may lie unaligned in a received header.
sockaddr_storage Inet(const uint8_t* address, const uint8_t* port) {
  sockaddr_storage out{};
  auto& in = reinterpret_cast<sockaddr_in&>(out);
  in.sin_family = AF_INET;
  std::memcpy(&in.sin_addr, address, 4);
  std::memcpy(&in.sin_port, port, 2);
  return out;
}

sockaddr_storage Inet6(const uint8_t* address, const uint8_t* port) {
  sockaddr_storage out{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
  in6.sin6_family = AF_INET6;
  std::memcpy(&in6.sin6_addr, address, 16);
  std::memcpy(&in6.sin6_port, port, 2);
  return out;
}

// A port in version 1: decimal, 0 to 65535, without leading zeros.
bool V1Port(std::string_view text, uint16_t& port) {
  // Five digits at most keep value within 99999, far from overflowing; the range is checked after
  // the loop. "0" passes, "022" does not.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

std::vector<std::string_view> SplitSpaces(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (size_t i = 0; i <= line.size(); ++i) {
    // The extra round at i == line.size() closes the last field. Two spaces in a row yield an
    // empty field, so a line with doubled spaces fails the later count or address checks.
    if (i == line.size() || line[i] == ' ') {
      fields.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  return fields;
}

// "PROXY TCP4 192.0.2.7 198.51.100.1 50000 2022\r\n", "PROXY TCP6 ...", or "PROXY UNKNOWN ...".
Parsed ParseV1(std::span<const uint8_t> bytes) {
  // Cut to 107 bytes so that a line feed further on counts as missing; the size check below then
  // refuses the line.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), std::min(bytes.size(), kV1Max));
  const size_t lf = text.find('\n');
  if (lf == std::string_view::npos) {
    if (bytes.size() >= kV1Max) return Malformed("version 1 line longer than 107 bytes");
    // Only the line's last byte may be a carriage return.
    const size_t cr = text.find('\r');
    // A CR as the very last byte may still be followed by its LF, so "PROXY TCP4\r" waits for more
    // while "PROXY\rTCP4" is refused at once.
    if (cr != std::string_view::npos && cr + 1 < text.size()) return Malformed("version 1 line with a stray CR");
    return Incomplete();
  }
  if (lf == 0 || text[lf - 1] != '\r') return Malformed("version 1 line not ended by CRLF");
  const std::string_view line = text.substr(0, lf - 1);
  if (line.find('\r') != std::string_view::npos) return Malformed("version 1 line with a stray CR");
  Header header;
  // lf is an index, hence the 1: in "PROXY UNKNOWN\r\n" the LF is at 14 and the length is 15.
  header.length = lf + 1;
  const std::vector<std::string_view> fields = SplitSpaces(line);
  // Tested before the fields are counted, since UNKNOWN may be followed by anything or nothing.
  // source stays empty.
  if (fields.size() >= 2 && fields[1] == "UNKNOWN") return Complete(header);  // the rest is to be ignored
  if (fields.size() < 2 || (fields[1] != "TCP4" && fields[1] != "TCP6")) {
    return Malformed("version 1 protocol is not TCP4, TCP6 or UNKNOWN");
  }
  if (fields.size() != 6) return Malformed("version 1 line without exactly two addresses and two ports");
  const bool v6 = fields[1] == "TCP6";
  uint8_t source[16], destination[16];
  const std::string src(fields[2]), dst(fields[3]);
  const int family = v6 ? AF_INET6 : AF_INET;
  // The destination is checked for form only and then dropped; Header carries just the source.
  if (inet_pton(family, src.c_str(), source) != 1 || inet_pton(family, dst.c_str(), destination) != 1) {
    return Malformed(v6 ? "version 1 address is not IPv6" : "version 1 address is not IPv4");
  }
  uint16_t sourcePort, destinationPort;
  if (!V1Port(fields[4], sourcePort) || !V1Port(fields[5], destinationPort)) return Malformed("version 1 port");
  // Inet and Inet6 copy the port's bytes as they are, so it is put in network order first: 50000
  // (0xC350) becomes the bytes C3 50.
  const uint16_t port = htons(sourcePort);
  const auto* portBytes = reinterpret_cast<const uint8_t*>(&port);
  header.source = v6 ? Inet6(source, portBytes) : Inet(source, portBytes);
  return Complete(header);
}

Parsed ParseV2(std::span<const uint8_t> bytes) {
  // Bytes 12 to 15 are read next, so the whole fixed part must be there.
  if (bytes.size() < kV2Fixed) return Incomplete();
  const uint8_t version = bytes[12] >> 4, command = bytes[12] & 0x0F;
  const uint8_t family = bytes[13] >> 4, transport = bytes[13] & 0x0F;
  // The block's length is big-endian: bytes 00 0C announce 12, which makes 28 in all.
  const size_t length = kV2Fixed + (static_cast<size_t>(bytes[14]) << 8 | bytes[15]);
  if (version != 2) return Malformed("version 2 signature with another version");
  if (command > 1) return Malformed("version 2 command is neither LOCAL nor PROXY");
  // Judged from the fixed part alone, before waiting for the block, so an oversized header is
  // refused without reading it. The limit also lets a reader make do with kMaxHeader bytes.
  if (length > kMaxHeader) return Malformed("version 2 header longer than 1024 bytes");
  // Past this line the whole block has arrived, so the cases below need only compare block with
  // the size they read.
  if (bytes.size() < length) return Incomplete();
  Header header;
  header.length = length;
  const size_t block = length - kV2Fixed;
  // Comes before the family is looked at, so a LOCAL header passes with any family, even an
  // unknown one.
  if (command == 0) {
    header.local = true;  // whatever the block holds, the connection's own ends count
    return Complete(header);
  }
  const uint8_t* a = bytes.data() + kV2Fixed;
  switch (family) {
    case 0x0:  // UNSPEC
      return Complete(header);
    case 0x1:
      // Only a minimum: a longer block carries extensions after the addresses, which are skipped
      // because length covers them.
      if (block < kInetBlock) return Malformed("version 2 block too short for IPv4 addresses");
      if (transport != 0x1) return Malformed("version 2 relayed connection is not TCP");
      // The source address is at 0 and the destination at 4, so the source port is at 8.
      header.source = Inet(a, a + 8);
      return Complete(header);
    case 0x2:
      if (block < kInet6Block) return Malformed("version 2 block too short for IPv6 addresses");
      if (transport != 0x1) return Malformed("version 2 relayed connection is not TCP");
      // Two addresses of 16 bytes come first, so the source port is at 32.
      header.source = Inet6(a, a + 32);
      return Complete(header);
    case 0x3:
      if (block < kUnixBlock) return Malformed("version 2 block too short for UNIX addresses");
      return Complete(header);
    default:
      return Malformed("version 2 address family unknown");
  }
}

}  // namespace

Parsed Parse(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return Incomplete();
  const auto v1 = std::span(reinterpret_cast<const uint8_t*>(kV1Signature.data()), kV1Signature.size());
  // The signatures differ in their first byte, so at most one can match and the order of the two
  // tests does not matter.
  switch (Matches(bytes, v1)) {
    case 1:
      return Incomplete();
    case 2:
      return ParseV1(bytes);
  }
  switch (Matches(bytes, kV2Signature)) {
    case 1:
      return Incomplete();
    case 2:
      return ParseV2(bytes);
  }
  // Reached only when both comparisons gave 0, so more bytes could not change the verdict.
  return {Parsed::Status::kNotProxy, {}, {}};
}

}  // namespace corvane::core::proxy
