#include "ssh/authorized_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>

#include "ssh/test_support.h"

namespace corvane::ssh {
namespace {

using testkit::MakeKey;
using testkit::PublicKeyLine;
using testkit::TempDir;

// What ssh-keygen -l says of a public key file: "BITS FINGERPRINT COMMENT (TYPE)".
std::string KeygenListing(const std::string& file) {
  std::string out;
  FILE* p = popen(("ssh-keygen -l -f '" + file + "'").c_str(), "r");
  for (int c; p != nullptr && (c = fgetc(p)) != EOF;) out += static_cast<char>(c);
  if (p != nullptr) pclose(p);
  return out;
}

struct KeyCase {
  const char* name;
  const char* keygenArgs;
  const char* type;
  int bits;
};

class AuthorizedKeys : public ::testing::TestWithParam<KeyCase> {};

// Every accepted kind parses, with the fingerprint and size that ssh-keygen gives it, and is
// kept as the line it came from.
TEST_P(AuthorizedKeys, ParseAsSshKeygenSeesThem) {
  TempDir dir;
  MakeKey(dir, "key", std::string(GetParam().keygenArgs) + " -C 'alice@laptop  (work)'");
  std::string line = PublicKeyLine(dir, "key");
  Result<AuthorizedKey> parsed = ParseAuthorizedKey(line);
  ASSERT_TRUE(parsed.Ok()) << parsed.Error().Message();
  const AuthorizedKey& key = parsed.Value();
  EXPECT_EQ(key.key.type, GetParam().type);
  EXPECT_EQ(key.comment, "alice@laptop  (work)");
  EXPECT_EQ(key.bits, GetParam().bits);
  EXPECT_EQ(KeygenListing(dir / "key.pub"),
            std::to_string(key.bits) + " " + key.fingerprint + " alice@laptop  (work) (" +
                std::string(GetParam().name).substr(0, std::string(GetParam().name).find('_')) + ")\n");
  EXPECT_EQ(key.Line(), line);

  // Blanks around the fields do not matter; without a comment the line ends with the blob.
  Result<AuthorizedKey> spaced = ParseAuthorizedKey("  \t" + key.key.type + " \t " + key.key.blob + " \t ");
  ASSERT_TRUE(spaced.Ok()) << spaced.Error().Message();
  EXPECT_EQ(spaced.Value().key, key.key);
  EXPECT_EQ(spaced.Value().Line(), key.key.type + " " + key.key.blob);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AuthorizedKeys,
                         ::testing::Values(KeyCase{"ED25519", "-t ed25519", "ssh-ed25519", 256},
                                           KeyCase{"ECDSA_256", "-t ecdsa -b 256", "ecdsa-sha2-nistp256", 256},
                                           KeyCase{"ECDSA_384", "-t ecdsa -b 384", "ecdsa-sha2-nistp384", 384},
                                           KeyCase{"ECDSA_521", "-t ecdsa -b 521", "ecdsa-sha2-nistp521", 521},
                                           KeyCase{"RSA_2048", "-t rsa -b 2048", "ssh-rsa", 2048},
                                           KeyCase{"RSA_3072", "-t rsa -b 3072", "ssh-rsa", 3072}),
                         [](const auto& info) { return std::string(info.param.name); });

// A security key as OpenSSH writes one (its public half needs no authenticator to write down).
constexpr char kSecurityKey[] =
    "sk-ssh-ed25519@openssh.com "
    "AAAAGnNrLXNzaC1lZDI1NTE5QG9wZW5zc2guY29tAAAAIAOhB7/zzhC+HXDdGOdLwJln5NYwm6UNXx3chmQSVTG4AAAABHNzaDo= soft@sk";

// An RSA public key line with a modulus of the given bits (all ones: no private key exists for
// it, and none is needed to offer it).
std::string rsaLine(int bits) {
  auto field = [](const std::string& bytes) {
    uint32_t n = static_cast<uint32_t>(bytes.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} + bytes;
  };
  std::string modulus = std::string(1, '\0') + std::string(static_cast<size_t>(bits / 8), '\xff');
  std::string blob = field("ssh-rsa") + field(std::string("\x01\x00\x01", 3)) + field(modulus);
  std::string text(4 * ((blob.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), reinterpret_cast<const unsigned char*>(blob.data()),
                  static_cast<int>(blob.size()));
  return "ssh-rsa " + text;
}

// The largest RSA key that logs in, and the next size up, which would cost every check of a
// signature a larger share of the server.
TEST(AuthorizedKey, RsaKeysUpToTheLimitLogIn) {
  Result<AuthorizedKey> largest = ParseAuthorizedKey(rsaLine(kMaxRsaBits));
  ASSERT_TRUE(largest.Ok()) << largest.Error().Message();
  EXPECT_EQ(largest.Value().bits, 8192);
  EXPECT_EQ(KeyBits(largest.Value().key), 8192);
  for (int bits : {8200, 16384}) {
    Result<AuthorizedKey> parsed = ParseAuthorizedKey(rsaLine(bits));
    ASSERT_FALSE(parsed.Ok()) << bits;
    EXPECT_EQ(parsed.Error().Message(), "RSA key of " + std::to_string(bits) + " bits: at most 8192 are accepted");
  }
}

TEST(AuthorizedKey, RefusesWhatCannotLogInSayingWhy) {
  TempDir dir;
  MakeKey(dir, "ed", "-t ed25519");
  MakeKey(dir, "p256", "-t ecdsa -b 256");
  MakeKey(dir, "rsa1024", "-t rsa -b 1024");
  MakeKey(dir, "dsa", "-t dsa");
  MakeKey(dir, "ca", "-t ed25519");
  ASSERT_EQ(testkit::RunCommand("ssh-keygen -q -s '" + (dir / "ca") + "' -I id -n alice '" + (dir / "ed.pub") + "'"), 0);
  const std::string ed = PublicKeyLine(dir, "ed");
  const std::string edBlob = ed.substr(ed.find(' ') + 1);
  const std::string p256Blob = PublicKeyLine(dir, "p256").substr(PublicKeyLine(dir, "p256").find(' ') + 1);

  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"", "the line is empty"},
      {" \t ", "the line is empty"},
      {"from=\"192.0.2.0/24\" " + ed, "authorized_keys options are not accepted"},
      {"command=\"echo hi\",no-pty " + ed, "authorized_keys options are not accepted"},
      {"hello world", "unknown key type \"hello\""},
      {"ssh-ed25519", "the key's data is missing"},
      {"ssh-ed25519 !!!!", "the key's data is not a ssh-ed25519 key"},
      {"ssh-ed25519 " + edBlob + "AAAA", "the key's data is not a ssh-ed25519 key"},
      {"ssh-rsa " + edBlob, "the key's data is not a ssh-rsa key"},
      {"ecdsa-sha2-nistp384 " + p256Blob, "the key's data is not of type ecdsa-sha2-nistp384"},
      {"ecdsa " + p256Blob, "key type \"ecdsa\" is not accepted"},
      {PublicKeyLine(dir, "rsa1024"), "RSA key of 1024 bits: at least 2048 are needed"},
      {PublicKeyLine(dir, "dsa"), "DSA keys are not accepted"},
      {PublicKeyLine(dir, "ed-cert"), "certificates are not accepted"},
      {kSecurityKey, "security keys are not accepted: this server cannot check that the key was touched"},
      {ed + " line\nfeed", "the line holds control characters"},
  };
  for (const auto& c : cases) {
    Result<AuthorizedKey> parsed = ParseAuthorizedKey(c.line);
    ASSERT_FALSE(parsed.Ok()) << c.line;
    EXPECT_EQ(parsed.Error().Message(), c.error) << c.line;
  }
}

}  // namespace
}  // namespace corvane::ssh
