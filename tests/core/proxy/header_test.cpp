// The PROXY header parser: a table of first bytes and what each must give.
#include "core/proxy/header.h"

#include <gtest/gtest.h>

#include <string>

#include "ssh/peer_address.h"

namespace corvane::core::proxy {
namespace {

using Status = Parsed::Status;

// The length is given because the fifth byte is NUL; without it the string would end after four
// bytes.
const std::string kV2Sig("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: signature, version and command byte, family and transport byte, then
// the block with its length in front.
std::string V2(uint8_t versionCommand, uint8_t familyTransport, const std::string& block) {
  std::string h = kV2Sig;
  h += static_cast<char>(versionCommand);
  h += static_cast<char>(familyTransport);
  // The length goes high byte first: a block of 1008 bytes is written as 03 F0.
  h += static_cast<char>(block.size() >> 8);
  h += static_cast<char>(block.size() & 0xFF);
  return h + block;
}

// 192.0.2.7:50000 to 198.51.100.1:2022.
const std::string kInetBlock("\xC0\x00\x02\x07\xC6\x33\x64\x01\xC3\x50\x07\xE6", 12);
// [2001:db8::7]:50000 to [2001:db8::1]:2022.
const std::string kInet6Block = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x07" +
                                std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01" +
                                std::string("\xC3\x50\x07\xE6", 4);

// One row of the table. The members with defaults are compared only when the status is kHeader, so
// other rows leave them out. The input is a std::string because version 2 headers contain NUL
// bytes.
struct Case {
  const char* name;
  std::string bytes;
  Status status;
  size_t length = 0;        // kHeader: the header's length
  std::string source = "";  // kHeader: the client "host:port", "" for none
  bool local = false;
};

// Turns an absent source into the empty text, so that a row can expect "no client address" in the
// same way as an address.
std::string Source(const Header& h) { return h.source ? ssh::FormatPeerAddress(*h.source).text : ""; }

TEST(ProxyHeader, Table) {
  const std::string v1 = "PROXY TCP4 192.0.2.7 198.51.100.1 50000 2022\r\n";
  const std::string v1Six = "PROXY TCP6 2001:db8::7 2001:db8::1 50000 2022\r\n";
  // 93 bytes with the line end. Behind the 11 bytes of "PROXY TCP6 " that makes 104, and behind
  // the 14 of "PROXY UNKNOWN " it makes 107; one more "f" gives 108, which must be refused.
  const std::string sixes =
      "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n";
  // The longest line the protocol allows is 107 bytes.
  const std::string v1Longest = "PROXY UNKNOWN " + sixes;
  // Appended to a header, it shows that the reported length stops where the header does; alone, it
  // is the start of a client that sent no header.
  const std::string ssh = "SSH-2.0-OpenSSH_9.2p1\r\n";
  // Incomplete means that more bytes could still make a header; malformed means that none could. A
  // version 1 line of 111 bytes without an end is therefore malformed. For version 2 the limit is
  // 1024 bytes: a block of 12 + 996 gives exactly 1024, one byte more gives 1025 and is refused. A
  // declared length of FF FF is refused from the first 16 bytes, without waiting for the block.
  const Case cases[] = {
      // Version 1.
      {"v1 TCP4", v1, Status::kHeader, v1.size(), "192.0.2.7:50000"},
      {"v1 TCP4, SSH after it", v1 + ssh, Status::kHeader, v1.size(), "192.0.2.7:50000"},
      {"v1 TCP6", v1Six, Status::kHeader, v1Six.size(), "[2001:db8::7]:50000"},
      {"v1 longest TCP6", "PROXY TCP6 " + sixes, Status::kHeader, 104,
       "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
      {"v1 longest line", v1Longest, Status::kHeader, 107},
      {"v1 one byte too long", "PROXY UNKNOWN " + std::string("f") + sixes, Status::kMalformed},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", Status::kHeader, 15},
      {"v1 UNKNOWN with addresses", "PROXY UNKNOWN 1.2.3.4 5.6.7.8 1 2\r\n", Status::kHeader, 35},
      {"v1 port 0", "PROXY TCP4 192.0.2.7 198.51.100.1 0 2022\r\n", Status::kHeader, 42, "192.0.2.7:0"},
      {"v1 truncated in the signature", "PRO", Status::kIncomplete},
      {"v1 truncated in the addresses", "PROXY TCP4 192.0.2", Status::kIncomplete},
      {"v1 truncated before LF", v1.substr(0, v1.size() - 1), Status::kIncomplete},
      {"v1 oversized", "PROXY TCP4 " + std::string(100, '1'), Status::kMalformed},
      {"v1 LF without CR", "PROXY TCP4 192.0.2.7 198.51.100.1 50000 2022\n", Status::kMalformed},
      {"v1 stray CR", "PROXY TCP4 192.0.2.7\r 198.51.100.1 50000 2022", Status::kMalformed},
      {"v1 unknown protocol", "PROXY UDP4 192.0.2.7 198.51.100.1 50000 2022\r\n", Status::kMalformed},
      {"v1 IPv6 under TCP4", "PROXY TCP4 2001:db8::7 2001:db8::1 50000 2022\r\n", Status::kMalformed},
      {"v1 IPv4 under TCP6", "PROXY TCP6 192.0.2.7 198.51.100.1 50000 2022\r\n", Status::kMalformed},
      {"v1 port above 65535", "PROXY TCP4 192.0.2.7 198.51.100.1 65536 2022\r\n", Status::kMalformed},
      {"v1 port with a leading zero", "PROXY TCP4 192.0.2.7 198.51.100.1 050000 2022\r\n", Status::kMalformed},
      {"v1 port with a sign", "PROXY TCP4 192.0.2.7 198.51.100.1 +5000 2022\r\n", Status::kMalformed},
      {"v1 two blanks", "PROXY TCP4  192.0.2.7 198.51.100.1 50000 2022\r\n", Status::kMalformed},
      {"v1 a field missing", "PROXY TCP4 192.0.2.7 198.51.100.1 50000\r\n", Status::kMalformed},
      {"v1 a field too many", "PROXY TCP4 192.0.2.7 198.51.100.1 50000 2022 x\r\n", Status::kMalformed},
      {"v1 host name", "PROXY TCP4 client.example 198.51.100.1 50000 2022\r\n", Status::kMalformed},
      {"v1 nothing after PROXY", "PROXY \r\n", Status::kMalformed},
      // Version 2.
      {"v2 PROXY IPv4", V2(0x21, 0x11, kInetBlock), Status::kHeader, 28, "192.0.2.7:50000"},
      {"v2 PROXY IPv4, SSH after it", V2(0x21, 0x11, kInetBlock) + ssh, Status::kHeader, 28, "192.0.2.7:50000"},
      {"v2 PROXY IPv6", V2(0x21, 0x21, kInet6Block), Status::kHeader, 52, "[2001:db8::7]:50000"},
      {"v2 PROXY IPv4 with TLVs",
       V2(0x21, 0x11,
          kInetBlock + std::string("\x04\x00\x03"
                                   "abc",
                                   6)),
       Status::kHeader, 34, "192.0.2.7:50000"},
      {"v2 LOCAL", V2(0x20, 0x00, ""), Status::kHeader, 16, "", true},
      {"v2 LOCAL with addresses", V2(0x20, 0x11, kInetBlock), Status::kHeader, 28, "", true},
      {"v2 PROXY UNSPEC", V2(0x21, 0x00, ""), Status::kHeader, 16},
      {"v2 PROXY UNIX", V2(0x21, 0x31, std::string(216, 'u')), Status::kHeader, 232},
      {"v2 largest taken", V2(0x21, 0x11, kInetBlock + std::string(1024 - 28, '\0')), Status::kHeader, 1024,
       "192.0.2.7:50000"},
      {"v2 truncated in the signature", kV2Sig.substr(0, 7), Status::kIncomplete},
      {"v2 truncated before the length", V2(0x21, 0x11, kInetBlock).substr(0, 15), Status::kIncomplete},
      {"v2 truncated in the block", V2(0x21, 0x11, kInetBlock).substr(0, 27), Status::kIncomplete},
      {"v2 oversized", V2(0x21, 0x11, kInetBlock + std::string(1024 - 27, '\0')), Status::kMalformed},
      {"v2 largest length", V2(0x21, 0x11, "").substr(0, 14) + "\xFF\xFF", Status::kMalformed},
      {"v2 version 1", V2(0x11, 0x11, kInetBlock), Status::kMalformed},
      {"v2 command 2", V2(0x22, 0x11, kInetBlock), Status::kMalformed},
      {"v2 IPv4 block too short", V2(0x21, 0x11, kInetBlock.substr(0, 11)), Status::kMalformed},
      {"v2 IPv6 block too short", V2(0x21, 0x21, kInetBlock), Status::kMalformed},
      {"v2 UNIX block too short", V2(0x21, 0x31, kInet6Block), Status::kMalformed},
      {"v2 UDP", V2(0x21, 0x12, kInetBlock), Status::kMalformed},
      {"v2 family 4", V2(0x21, 0x41, kInetBlock), Status::kMalformed},
      // Neither.
      {"empty", "", Status::kIncomplete},
      {"an SSH client", ssh, Status::kNotProxy},
      {"lower-case proxy", "proxy TCP4 192.0.2.7 198.51.100.1 50000 2022\r\n", Status::kNotProxy},
      {"PROXY without its blank", "PROXYTCP4", Status::kNotProxy},
      {"garbage", std::string("\x16\x03\x01\x02\x00", 5), Status::kNotProxy},
      {"v2 signature off by one byte", "\r\n\r\n\x01", Status::kNotProxy},
      {"HTTP", "GET / HTTP/1.1\r\n", Status::kNotProxy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The size comes from the string, so NUL bytes inside a header are passed on. The span only
    // refers to the row's bytes, which outlive the call.
    Parsed p = Parse(std::span(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
    // Ends the test at the first wrong status, since the checks below depend on it; the parser's
    // own problem text is printed with it.
    ASSERT_EQ(p.status, c.status) << p.problem;
    // A refusal must come with a reason that can be reported.
    if (c.status == Status::kMalformed) {
      EXPECT_FALSE(p.problem.empty());
    }
    // The header's members are compared only when a header was found.
    if (c.status != Status::kHeader) continue;
    EXPECT_EQ(p.header.length, c.length);
    // For LOCAL this must be empty even when the block carries addresses; the UNKNOWN, UNSPEC and
    // UNIX rows expect no source either, but with local false.
    EXPECT_EQ(Source(p.header), c.source);
    EXPECT_EQ(p.header.local, c.local);
  }
}

// Every proper prefix of a header is incomplete, so a reader may take it and wait for more.
TEST(ProxyHeader, EveryPrefixOfAHeaderIsIncomplete) {
  // One version 1 line, one version 2 header with addresses and one without a block. The first is
  // made a std::string because the elements of the list must share one type.
  for (const std::string& header : {std::string("PROXY TCP6 2001:db8::7 2001:db8::1 50000 2022\r\n"),
                                    V2(0x21, 0x21, kInet6Block), V2(0x20, 0x00, "")}) {
    // Starts at 0, so having read nothing yet is incomplete as well, and stops one byte short,
    // because the full header would give kHeader.
    for (size_t n = 0; n < header.size(); ++n) {
      // The span covers only the first n bytes of the same buffer, as a reader would hold them
      // after a short read.
      Parsed p = Parse(std::span(reinterpret_cast<const uint8_t*>(header.data()), n));
      EXPECT_EQ(p.status, Status::kIncomplete) << n << " bytes of " << header.size();
    }
  }
}

}  // namespace
}  // namespace corvane::core::proxy
