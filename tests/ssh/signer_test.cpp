#include "ssh/signer.h"

#include <gtest/gtest.h>

#include "ssh/test_support.h"

namespace corvane::ssh {
namespace {

using testkit::MakeKey;
using testkit::RunCommand;
using testkit::TempDir;

struct KeyCase {
  const char* name;
  const char* keygenArgs;
  const char* type;
};

class SignerFormats : public ::testing::TestWithParam<KeyCase> {};

TEST_P(SignerFormats, ParsesUnencryptedKey) {
  TempDir dir;
  std::string pem = MakeKey(dir, "key", GetParam().keygenArgs);
  auto signer = ParsePrivateKey(pem);
  ASSERT_TRUE(signer.Ok()) << signer.Error().Message();
  EXPECT_EQ(signer.Value()->Type(), GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SignerFormats,
    ::testing::Values(KeyCase{"RsaPkcs1", "-t rsa -b 2048 -m PEM", "ssh-rsa"},
                      KeyCase{"RsaPkcs8", "-t rsa -b 2048 -m PKCS8", "ssh-rsa"},
                      KeyCase{"RsaOpenSsh", "-t rsa -b 2048", "ssh-rsa"},
                      KeyCase{"EcdsaSec1", "-t ecdsa -b 256 -m PEM", "ecdsa-sha2-nistp256"},
                      KeyCase{"EcdsaPkcs8", "-t ecdsa -b 384 -m PKCS8", "ecdsa-sha2-nistp384"},
                      KeyCase{"Ed25519OpenSsh", "-t ed25519", "ssh-ed25519"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Signer, RefusesPassphraseProtectedKeys) {
  TempDir dir;
  for (const char* format : {"-m PEM", "-m PKCS8", ""}) {
    std::string file = dir / "key";
    std::filesystem::remove(file);
    ASSERT_EQ(RunCommand("ssh-keygen -q -t rsa -b 2048 -N secret " + std::string(format) + " -f " + file + " >/dev/null"), 0);
    auto signer = ParsePrivateKey(testkit::ReadFile(file));
    ASSERT_FALSE(signer.Ok()) << format;
    EXPECT_EQ(signer.Error().Message(), "ssh: this private key is passphrase protected") << format;
  }
}

TEST(Signer, RefusesDsaKeysWithAReason) {
  TempDir dir;
  std::string pem = MakeKey(dir, "key", "-t dsa -m PEM");
  auto signer = ParsePrivateKey(pem);
  ASSERT_FALSE(signer.Ok());
  EXPECT_NE(signer.Error().Message().find("DSA host keys are not supported"), std::string::npos);
}

TEST(Signer, RefusesTextThatIsNoKey) {
  struct Case {
    std::string text;
    std::string message;
  };
  for (const auto& c : {Case{"", "ssh: no key found"}, Case{"hello\n", "ssh: no key found"},
                        Case{"-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
                             "ssh: unsupported or malformed private key"}}) {
    auto signer = ParsePrivateKey(c.text);
    ASSERT_FALSE(signer.Ok()) << c.text;
    EXPECT_EQ(signer.Error().Message().substr(0, c.message.size()), c.message) << signer.Error().Message();
  }
}

}  // namespace
}  // namespace corvane::ssh
