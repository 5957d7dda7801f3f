/*
 * Checks how password entries are made, recognised and verified, without a server. Setting names
 * map to a digest kind, MakeDigest turns a kind and a password into an entry, and VerifyPassword
 * takes an entry and a password. Its result has two layers: an error means the entry could not be
 * used, while an Ok result holds whether the password matches. The tests share no state beyond the
 * constant reference entry, so they can run in any order.
 */
#include "core/sftp/password.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formatter/util/value.h"

namespace corvane::core::sftp {
namespace {

// The argon2id vector of the reference implementation's tests: "password", salt "somesalt",
// 64 MiB, 2 passes, 1 lane; other parameters than ours, which a check must take from the entry.
constexpr char kReferenceEntry[] = "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc";

// Keeps empty parts, so n separators give n + 1 parts: "$a$b" split by '$' gives "", "a" and "b".
// Empty text gives one empty part.
std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == by) {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return parts;
}

// The '=' sign is not in the set, so padded text fails. Empty text passes, which is why the caller
// checks the lengths as well.
bool Base64NoPadding(const std::string& text) {
  return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") == std::string::npos;
}

TEST(PasswordTest, KindsByTheirSettingNames) {
  EXPECT_EQ(DigestKindOf("md5").Value(), DigestKind::kMd5);
  EXPECT_EQ(DigestKindOf("argon2id").Value(), DigestKind::kArgon2id);
  // Names match exactly: other case, a leading space, a shortened name and the empty string all
  // get the same error.
  for (const char* other : {"", "MD5", "Argon2id", "argon2", "argon2i", "bcrypt", " md5"}) {
    EXPECT_EQ(DigestKindOf(other).Error().Message(), R"(password_hash: not "md5" or "argon2id")") << other;
  }
}

TEST(PasswordTest, AnMd5EntryIsTheHexDigest) {
  Result<std::string> entry = MakeDigest(DigestKind::kMd5, "secret");
  ASSERT_TRUE(entry.Ok());
  EXPECT_EQ(entry.Value(), "5ebe2294ecd0e0f08eab7690d2a6ee69");
  EXPECT_FALSE(IsArgon2id(entry.Value()));
}

// "$argon2id$v=19$m=19456,t=2,p=1$" then 16 bytes of salt and 32 of hash, in unpadded base64.
TEST(PasswordTest, AnArgon2idEntryIsAPhcStringWithAFreshSalt) {
  Result<std::string> first = MakeDigest(DigestKind::kArgon2id, "secret");
  Result<std::string> second = MakeDigest(DigestKind::kArgon2id, "secret");
  ASSERT_TRUE(first.Ok() && second.Ok());
  for (const std::string& entry : {first.Value(), second.Value()}) {
    std::vector<std::string> parts = Split(entry, '$');
    // Five '$' signs, the first at the very start, make six parts with an empty one in front. This
    // must be an ASSERT, since the lines below index up to parts[5].
    ASSERT_EQ(parts.size(), 6u) << entry;
    EXPECT_EQ(parts[0], "");
    EXPECT_EQ(parts[1], "argon2id");
    EXPECT_EQ(parts[2], "v=19");
    EXPECT_EQ(parts[3], "m=19456,t=2,p=1");
    // Base64 carries 6 bits a character: 128 bits need 22 characters and 256 bits need 43, once
    // padding is dropped.
    EXPECT_EQ(parts[4].size(), 22u) << entry;  // 16 bytes
    EXPECT_EQ(parts[5].size(), 43u) << entry;  // 32 bytes
    EXPECT_TRUE(Base64NoPadding(parts[4]) && Base64NoPadding(parts[5])) << entry;
    EXPECT_TRUE(IsArgon2id(entry));
  }
  EXPECT_NE(Split(first.Value(), '$')[4], Split(second.Value(), '$')[4]);
}

TEST(PasswordTest, EachKindOfEntryHoldsItsPasswordOnly) {
  Result<std::string> ours = MakeDigest(DigestKind::kArgon2id, "right");
  ASSERT_TRUE(ours.Ok());
  struct Case {
    std::string entry, password;
    bool holds;
  } cases[] = {
      {formatter::util::Md5("right"), "right", true},
      {formatter::util::Md5("right"), "wrong", false},
      {formatter::util::Md5("right"), "", false},
      {"5EF50BDFAEBA5BE9DABDC9804099A663", "secret", false},  // compared byte for byte, as ever
      {ours.Value(), "right", true},
      {ours.Value(), "wrong", false},
      {ours.Value(), "right ", false},
      {ours.Value(), "", false},
      {kReferenceEntry, "password", true},
      {kReferenceEntry, "passwore", false},
      {"$argon2i$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc", "password", false},
  };
  for (const Case& c : cases) {
    Result<bool> holds = VerifyPassword(c.entry, c.password);
    // A mismatch must still be Ok, even for the argon2i entry, which is not taken as argon2id and
    // so simply holds no password.
    ASSERT_TRUE(holds.Ok()) << c.entry << ": " << holds.Error().Message();
    EXPECT_EQ(holds.Value(), c.holds) << c.entry << " " << c.password;
  }
}

TEST(PasswordTest, AnArgon2idEntryThatCannotBeDecodedIsAnError) {
  const std::string form = "argon2id: not of the form $argon2id$v=19$m=M,t=T,p=P$SALT$HASH";
  struct Case {
    const char* entry;
    std::string error;
  } cases[] = {
      {"$argon2id$", form},
      {"$argon2id$v=19$m=19456,t=2,p=1$!!!$CTFh", form},
      {"$argon2id$v=19$m=x,t=2,p=1$c29tZXNhbHQ$CTFh", form},
      {"$argon2id$v=16$m=19456,t=2,p=1$c29tZXNhbHQ$CTFh", form},
      {"$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHQ$CTFh$", form},
      {"$argon2id$v=19$m=19456,t=2,p=1,t=3$c29tZXNhbHQ$CTFh", form},
      {"$argon2id$v=19$m=19456,t=0,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc",
       "argon2id: Time cost is too small"},
      {"$argon2id$v=19$m=19456,t=2,p=1$c29tZQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc", "argon2id: Salt is too short"},
  };
  // Entries that break the form share one message; those that parse but carry unusable parameters
  // get a message of their own. The salt "c29tZQ", for instance, decodes to only 4 bytes, below
  // Argon2's minimum of 8.
  for (const Case& c : cases) EXPECT_EQ(VerifyPassword(c.entry, "password").Error().Message(), c.error) << c.entry;
}

}  // namespace
}  // namespace corvane::core::sftp
