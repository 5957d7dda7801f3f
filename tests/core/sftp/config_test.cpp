/*
 * Checks how the settings in a JSON file are read over the defaults, checked, saved and compared
 * at a reload. Each test that touches a file makes its own temporary directory, so no test depends
 * on what another left there. Loading a file that cannot be used yields the defaults, while
 * ReadConfig hands back a Result; a value of the wrong kind can leave a mark in the Config, such
 * as -1 or a noted reason, and CheckSettings turns that mark into a message. Saving is tested
 * against exact file text and by reading the file back. The last tests share one table of
 * settings, which ties each key to its field, to the written file and to what a reload may change.
 */
#include "core/sftp/config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string_view>
#include <vector>

#include "core/sftp/account_rules.h"
#include "support/temp_dir.h"
#include "formatter/util/value.h"

namespace corvane::core::sftp {
namespace {

using corvane::testing::ReadFile;
using corvane::testing::TempDir;
using corvane::testing::WriteFile;

// Compared byte for byte, so it fixes the format too: keys in sorted order, no spaces, one newline
// at the end. A new default, or a new setting that is written even when untouched, has to be added
// here at its sorted place.
constexpr const char* kDefaultFile =
    R"({"debug":true,"host":"0.0.0.0","key_path":"./key/sftp_rsa","max_auth_error":5,"max_auth_tries":-1,)"
    R"("max_lock_time":15,"port":2022,"read_only":true,"time_format":"2006/01/02 15:04:05","users":[]})"
    "\n";

// The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits. A
// failed stat gives 0, so a missing file fails a comparison with 0600 instead of passing
// unnoticed.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(LoadConfigTest, FirstLoadWritesTheDefaultsPrivately) {
  TempDir dir;
  // The umask is fixed so that the result does not depend on the environment. Under 022 a file
  // created with 0666 would come out as 0644, so finding 0600 shows that the private mode was
  // asked for. The umask belongs to the whole process and is put back straight after the load.
  mode_t old = ::umask(022);
  // The directory is given with a trailing slash here and without one in the second load below;
  // both must reach the same file.
  Config config = LoadConfig(dir.path() + "/", "corvane");
  ::umask(old);
  EXPECT_EQ(config, Config{});
  EXPECT_EQ(ReadFile(dir / "corvane.json"), kDefaultFile);
  EXPECT_EQ(ModeOf(dir / "corvane.json"), 0600u);
  // This time the file exists, so the defaults just written are read back and must decode to the
  // same Config.
  EXPECT_EQ(LoadConfig(dir.path(), "corvane"), Config{});
}

TEST(LoadConfigTest, MissingDirectoryGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  // The missing directory is not an error for the caller: the defaults come back although they
  // could not be stored.
  EXPECT_EQ(LoadConfig(dir / "none", "corvane"), Config{});
  EXPECT_FALSE(std::filesystem::exists(dir / "none"));
}

// One row pairs a file's text with the difference it makes to a default Config. An empty change
// therefore claims that the file leaves the defaults whole.
struct DecodeCase {
  const char* name;
  std::string file;
  std::function<void(Config&)> change;  // what the file changes in the defaults
};
// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter; without
// it a failure would show the struct's raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// The whole Config is compared, so a row fails when its own setting is misread and also when an
// unrelated field moves.
TEST_P(DecodeTest, ReadsTheFileOverTheDefaults) {
  TempDir dir;
  WriteFile(dir / "corvane.json", GetParam().file);
  Config want;
  GetParam().change(want);
  EXPECT_EQ(LoadConfig(dir.path(), "corvane"), want);
  EXPECT_EQ(ReadFile(dir / "corvane.json"), GetParam().file);  // never rewritten
}

// Fields other than the name and the enabled flag keep their defaults, so a row below sets just
// what its JSON names.
Users Account(std::string name, bool enabled) {
  Users u;
  u.Name = std::move(name);
  u.Enabled = enabled;
  return u;
}

// The lambda at the end turns each row's name into the test's name, so names must be unique and
// made of letters, digits or underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTest,
    ::testing::Values(
        DecodeCase{"EmptyObject", "{}", [](Config&) {}},
        DecodeCase{"OnlyPort", R"({"port": 2200})", [](Config& c) { c.Port = 2200; }},
        DecodeCase{"AllSettings",
                   R"({"time_format": "15:04", "read_only": false, "debug": false, "host": "127.0.0.1", "port": 22,
                      "key_path": "k", "max_auth_tries": 0, "max_auth_error": -2, "max_lock_time": 60})",
                   [](Config& c) {
                     // Each value here differs from its default, for example port 22 against 2022
                     // and max_lock_time 60 against 15, so a setting that was ignored would show.
                     c.TimeFormat = "15:04";
                     c.ReadOnly = c.Debug = false;
                     c.Host = "127.0.0.1";
                     c.Port = 22;
                     c.KeyPath = "k";
                     c.MaxAuthTries = 0;
                     c.MaxAuthError = -2;
                     c.MaxLockTime = 60;
                   }},
        DecodeCase{"WrongKindsKeepDefaultsOthersTaken",
                   R"({"port": "2200", "debug": "false", "host": 1, "key_path": "k", "read_only": null})",
                   [](Config& c) { c.KeyPath = "k"; }},
        DecodeCase{"NumbersThatDoNotFit", R"({"port": 1.5, "max_lock_time": 1e19, "max_auth_error": -9e18})",
                   [](Config& c) { c.MaxAuthError = -9000000000000000000; }},
        DecodeCase{"CapitalisedKeys", "{\"Port\": 2200, \"HOST\": \"h\", \"\xE2\x84\xAA" "ey_path\": \"kelvin\"}",
                   [](Config& c) {
                     // Keys match without regard to case, and beyond ASCII: the bytes E2 84 AA are
                     // the UTF-8 form of the Kelvin sign U+212A, which folds to "k", so that key
                     // sets KeyPath. The literal is split after \xAA because the "e" that follows
                     // is a hex digit and would be taken into the escape.
                     c.Port = 2200;
                     c.Host = "h";
                     c.KeyPath = "kelvin";
                   }},
        DecodeCase{"LaterOfTwoSpellingsWins", R"({"port": 1, "Port": 2, "PORT": 3})", [](Config& c) { c.Port = 1; }},
        DecodeCase{"Comments", "// settings\n{\"port\": 2201, /* old: 22 */ \"host\": \"h//x\"}\n",
                   [](Config& c) {
                     // Both comment styles are skipped, so the 22 inside the block comment has no
                     // effect, while the slashes inside the quoted host are text and must survive.
                     c.Port = 2201;
                     c.Host = "h//x";
                   }},
        DecodeCase{"Accounts",
                   R"({"users": [{"name": "a", "pass": "p", "root": "/r", "uid": 1, "gid": 2, "enabled": true,
                      "remark": "m", "repass": "x", "extra": 1}, {"Name": "b", "Enabled": "yes"}]})",
                   [](Config& c) {
                     // The second account shows that keys inside an account match without regard
                     // to case as well, and that "yes" is not a boolean, so Enabled stays false.
                     // The "repass" and "extra" of the first account leave no trace in the result.
                     c.Users = {Account("a", true), Account("b", false)};
                     c.Users[0].Pass = "p";
                     c.Users[0].Root = "/r";
                     c.Users[0].Uid = 1;
                     c.Users[0].Gid = 2;
                     c.Users[0].Remark = "m";
                   }},
        DecodeCase{"AccountWithoutEnabledIsDisabled", R"({"users": [{"name": "a"}]})",
                   [](Config& c) { c.Users = {Account("a", false)}; }},
        DecodeCase{"NullUsers", R"({"users": null})", [](Config&) {}},
        DecodeCase{"UsersOfWrongKind", R"({"users": {"name": "a"}, "port": 1})", [](Config& c) { c.Port = 1; }},
        DecodeCase{"NonObjectAccountStaysEmpty", R"({"users": [5, null]})",
                   [](Config& c) { c.Users = {Users{}, Users{}}; }},
        DecodeCase{"AccountKeys",
                   R"({"users": [{"name": "a", "keys": ["ssh-ed25519 AAAA a@b", 5, null, ""]},
                      {"name": "b", "Keys": ["k"]}, {"name": "c", "keys": "ssh-ed25519 AAAA"},
                      {"name": "d", "keys": null}]})",
                   [](Config& c) {
                     // An entry that is not a text becomes an empty string and keeps its place, so
                     // four entries in the file give four keys. A "keys" value that is not a list,
                     // as for c and d, gives no keys at all.
                     c.Users = {Account("a", false), Account("b", false), Account("c", false), Account("d", false)};
                     c.Users[0].Keys = {"ssh-ed25519 AAAA a@b", "", "", ""};
                     c.Users[1].Keys = {"k"};
                   }},
        DecodeCase{"AccountRules",
                   R"({"users": [{"name": "a", "permissions": {"/": ["list"], "/in": []}, "quota_bytes": 10,
                      "quota_files": 0, "expires": "2030-01-31", "allow_from": ["10.0.0.0/8"]}]})",
                   [](Config& c) {
                     // A quota of 0 is a value of its own and not the same as no quota: the save
                     // test below expects a 0 to be written and an unset quota to be left out.
                     // Likewise "/in" with an empty list stays as a folder that has no words.
                     c.Users = {Account("a", false)};
                     c.Users[0].Permissions = {{"/", {"list"}}, {"/in", {}}};
                     c.Users[0].QuotaBytes = 10;
                     c.Users[0].QuotaFiles = 0;
                     c.Users[0].Expires = "2030-01-31";
                     c.Users[0].AllowFrom = std::vector<std::string>{"10.0.0.0/8"};
                   }},
        // Left absent with the reason noted, which the start and a reload refuse (CheckSettings).
        DecodeCase{"AccountRulesOfWrongKinds",
                   R"({"users": [{"name": "a", "permissions": ["list"]}, {"name": "b", "quota_bytes": 1.5},
                      {"name": "c", "allow_from": "10.0.0.1", "permissions": {"/": [1]}}, {"name": "d", "expires": null}]})",
                   [](Config& c) {
                     // Account c has two rules of the wrong kind, but a single reason is held, the
                     // one for "allow_from". Account d shows that a null rule counts as absent and
                     // leaves no reason.
                     c.Users = {Account("a", false), Account("b", false), Account("c", false), Account("d", false)};
                     c.Users[0].Malformed = "permissions: not an object of folders to lists of words";
                     c.Users[1].Malformed = "quota_bytes: not a whole number";
                     c.Users[2].Malformed = "allow_from: not a list of texts";
                   }},
        DecodeCase{"BalancersAndTransferLog", R"({"proxy_from": ["10.0.0.5", "10.0.1.0/24"], "transfer_log": true})",
                   [](Config& c) {
                     c.ProxyFrom = {"10.0.0.5", "10.0.1.0/24"};
                     c.TransferLog = true;
                   }},
        // Kept as JSON text, which no address parses as: the server then refuses to start.
        DecodeCase{"BalancersOfWrongKinds", R"({"proxy_from": ["10.0.0.5", true, null]})",
                   [](Config& c) { c.ProxyFrom = {"10.0.0.5", "true", "null"}; }},
        DecodeCase{"BalancerNotInAList", R"({"proxy_from": "10.0.0.5"})",
                   [](Config& c) { c.ProxyFrom = {"\"10.0.0.5\""}; }},
        DecodeCase{"NullBalancers", R"({"proxy_from": null})", [](Config&) {}},
        DecodeCase{"MetricsListen", R"({"metrics_listen": "127.0.0.1:9102"})",
                   [](Config& c) { c.MetricsListen = "127.0.0.1:9102"; }},
        // Kept as JSON text, which no address parses as: the server then refuses to start.
        DecodeCase{"MetricsListenNotAText", R"({"metrics_listen": true})", [](Config& c) { c.MetricsListen = "true"; }},
        DecodeCase{"NullMetricsListen", R"({"metrics_listen": null})", [](Config&) {}},
        DecodeCase{"LockoutSettings", R"({"lockout_ipv6_prefix": 64, "lockout_forget_after": 1440})",
                   [](Config& c) {
                     c.LockoutIpv6Prefix = 64;
                     c.LockoutForgetAfter = 1440;
                   }},
        DecodeCase{"NullLockoutSettings", R"({"lockout_ipv6_prefix": null, "lockout_forget_after": null})",
                   [](Config&) {}},
        // Kept as -1, which the start and a reload refuse (CheckSettings).
        DecodeCase{"LockoutSettingsOfWrongKinds", R"({"lockout_ipv6_prefix": "64", "lockout_forget_after": 1.5})",
                   [](Config& c) { c.LockoutIpv6Prefix = c.LockoutForgetAfter = -1; }},
        DecodeCase{"LockoutSettingsOutOfRange", R"({"lockout_ipv6_prefix": 129, "lockout_forget_after": 0})",
                   [](Config& c) { c.LockoutIpv6Prefix = c.LockoutForgetAfter = -1; }},
        DecodeCase{"LockoutPrefixOfZero", R"({"lockout_ipv6_prefix": 0})", [](Config& c) { c.LockoutIpv6Prefix = -1; }},
        DecodeCase{"ShutdownGraceTime", R"({"shutdown_grace_time": 30})", [](Config& c) { c.ShutdownGraceTime = 30; }},
        DecodeCase{"ShutdownGraceTimeOfZero", R"({"shutdown_grace_time": 0})", [](Config&) {}},
        // Kept as -1, which the start and a reload refuse.
        DecodeCase{"ShutdownGraceTimeBelowZero", R"({"shutdown_grace_time": -5})",
                   [](Config& c) { c.ShutdownGraceTime = -1; }},
        DecodeCase{"ShutdownGraceTimeNotANumber", R"({"shutdown_grace_time": "30"})",
                   [](Config& c) { c.ShutdownGraceTime = -1; }},
        DecodeCase{"PasswordHashNull", R"({"password_hash": null})", [](Config&) {}},
        DecodeCase{"PasswordHashNotAText", R"({"password_hash": true})", [](Config& c) { c.PasswordHash = "true"; }}),
    [](const auto& info) { return std::string(info.param.name); });

// The fields are set directly because the file cannot produce each of these states: a prefix of 0
// in a file is read as -1, while 0 in the field itself passes the check. The rows cover both ends
// of the accepted range and one refusal for each field.
TEST(CheckSettingsTest, RefusesOnlyLockoutValuesThatCannotBeUsed) {
  struct Case {
    int64_t prefix, forget;
    const char* error;  // "" for none
  } cases[] = {
      {0, 0, ""},
      {1, 1, ""},
      {128, INT64_MAX, ""},
      {-1, 5, "lockout_ipv6_prefix: not a whole number from 1 to 128"},
      {64, -1, "lockout_forget_after: not a whole number of minutes from 1 on"},
  };
  for (const Case& c : cases) {
    Config config;
    config.LockoutIpv6Prefix = c.prefix;
    config.LockoutForgetAfter = c.forget;
    // Success is an error with an empty message, so one comparison serves accepted and refused
    // rows alike.
    EXPECT_EQ(CheckSettings(config).Message(), c.error) << c.prefix << " " << c.forget;
  }
  // A fresh Config leaves the lockout fields at their defaults, so the message can come from the
  // grace time alone.
  Config config;
  config.ShutdownGraceTime = -1;
  EXPECT_EQ(CheckSettings(config).Message(), "shutdown_grace_time: not a whole number of seconds from 0 on");
}

// The top-level "atomic_uploads" is true, false or absent; an account's own key overrides it.
TEST(CheckSettingsTest, AtomicUploadsAreTrueOrFalseAndAnAccountsOwnKeyWins) {
  // The value is pasted into the file as raw JSON, which is why true and "true" are different
  // rows. The number is what the field holds after reading: 1 for true, 0 for false or null, -1
  // for a value of another kind.
  struct Case {
    const char* value;
    int64_t read;
    const char* error;
  } cases[] = {{"true", 1, ""}, {"false", 0, ""}, {"null", 0, ""}, {"1", -1, "atomic_uploads: not true or false"},
               {"\"true\"", -1, "atomic_uploads: not true or false"}};
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "corvane.json", std::string(R"({"users": [{"name": "a"}, {"name": "b", "atomic_uploads": false}],)") +
                                        R"( "atomic_uploads": )" + c.value + "}");
    Result<Config> config = ReadConfig(dir.path(), "corvane");
    // Reading succeeds even for a value of the wrong kind; the refusal comes later, from
    // CheckSettings. A failure here ends the test, since there would be no Config to look at.
    ASSERT_TRUE(config.Ok());
    EXPECT_EQ(config.Value().AtomicUploads, c.read) << c.value;
    EXPECT_EQ(CheckSettings(config.Value()).Message(), c.error) << c.value;
    // A refused setting has no meaning for the accounts, so their rules are worked out for the
    // usable values only.
    if (c.read < 0) continue;
    // The index is the account's position in the users list. Account 0 has no key of its own and
    // follows the top-level value, while account 1 says false and keeps it even when the top level
    // is true.
    RulesByAccount rules(config.Value().Users, c.read > 0);
    EXPECT_EQ(rules.At(0).AtomicUploads, c.read > 0) << c.value;
    EXPECT_FALSE(rules.At(1).AtomicUploads) << c.value;
  }
}

// A reason noted while reading comes out here with the account's name in front: the "permissions:
// not an object of folders to lists of words" held in Malformed becomes "users: account \"a\":
// permissions: ..." in the message.
TEST(CheckSettingsTest, RefusesAccountsWhoseRulesCannotBeUsed) {
  // The accounts are given as JSON, so each row passes through reading as well as checking. The
  // last two rows differ in the second root alone: with /r twice the differing quota is refused,
  // with /r and /s it is accepted.
  struct Case {
    const char* accounts;
    const char* error;  // "" for none
  } cases[] = {
      {R"([{"name": "a", "permissions": {"/": ["list", "*"], "/in": []}, "quota_bytes": 0}])", ""},
      {R"([{"name": "a", "permissions": ["list"]}])",
       "users: account \"a\": permissions: not an object of folders to lists of words"},
      {R"([{"name": "a", "permissions": {"/": ["write"]}}])",
       "users: account \"a\": permissions: unknown permission word \"write\""},
      {R"([{"name": "a", "permissions": {"in": ["list"]}}])",
       "users: account \"a\": permissions: folder \"in\" is not a path from the root"},
      {R"([{"name": "a", "quota_files": -1}])", "users: account \"a\": quota_files: not a whole number from 0 on"},
      {R"([{"name": "a", "atomic_uploads": false}])", ""},
      {R"([{"name": "a", "atomic_uploads": "yes"}])", "users: account \"a\": atomic_uploads: not true or false"},
      // One login could not tell these two apart, so its session could not know its rules.
      {R"([{"name": "a", "root": "/r", "pass": "1"}, {"name": "a", "root": "/r", "pass": "2", "quota_bytes": 5}])",
       "users: two entries with this name and root have different permissions, quotas or atomic uploads"},
      {R"([{"name": "a", "root": "/r", "pass": "1"}, {"name": "a", "root": "/s", "pass": "2", "quota_bytes": 5}])", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "corvane.json", std::string(R"({"users": )") + c.accounts + "}");
    Result<Config> config = ReadConfig(dir.path(), "corvane");
    ASSERT_TRUE(config.Ok());
    EXPECT_EQ(CheckSettings(config.Value()).Message(), c.error) << c.accounts;
  }
}

TEST(SaveConfigTest, AccountRulesAreWrittenOnlyWhenPresentAndRoundTrip) {
  TempDir dir;
  Config config = LoadConfig(dir.path(), "corvane");
  config.Users = {Account("a", true), Account("b", true)};
  config.Users[0].Permissions = {{"/", {"list", "upload"}}};
  // Zero is set on purpose: it must appear in the file because it is present, while the quota in
  // bytes, left unset, must not.
  config.Users[0].QuotaFiles = 0;
  config.Users[0].Expires = "2030-01-31";
  config.Users[0].AllowFrom = std::vector<std::string>{"::1", "10.0.0.0/8"};
  config.Users[0].AtomicUploads = true;
  // The Error converts to true when something went wrong, so false means that the save succeeded.
  ASSERT_FALSE(SaveConfig(dir.path(), "corvane", formatter::util::StructToMap2(config)));
  std::string text = ReadFile(dir / "corvane.json");
  // "users" sorts last among the written keys, so the text from there to the end holds the
  // accounts and the closing brace. The second account has none of the optional rules and shows
  // that their keys are left out altogether.
  EXPECT_EQ(text.substr(text.find("\"users\":")),
            R"("users":[{"allow_from":["::1","10.0.0.0/8"],"atomic_uploads":true,"enabled":true,"expires":"2030-01-31","gid":0,"name":"a",)"
            R"("pass":"","permissions":{"/":["list","upload"]},"quota_files":0,"remark":"","root":"","uid":0},)"
            R"({"enabled":true,"gid":0,"name":"b","pass":"","remark":"","root":"","uid":0}]})"
            "\n");
  EXPECT_EQ(LoadConfig(dir.path(), "corvane"), config);
}

// The match is exact: another case, a shortened name, a near relative and the empty text are all
// refused.
TEST(CheckSettingsTest, TakesOnlyTheTwoKindsOfPasswordDigest) {
  for (const char* kind : {"md5", "argon2id", "", "MD5", "argon2", "argon2i", "sha256", "5"}) {
    Config config;
    config.PasswordHash = kind;
    // The view makes this compare characters; == between two char pointers would compare
    // addresses.
    const bool known = std::string_view(kind) == "md5" || std::string_view(kind) == "argon2id";
    EXPECT_EQ(CheckSettings(config).Message(), known ? "" : R"(password_hash: not "md5" or "argon2id")") << kind;
  }
}

TEST(LoadConfigTest, UnusableFileIsLoggedAndLeftAlone) {
  TempDir dir;
  // The text breaks off after a comma, so it is not valid JSON, yet it holds a readable port. The
  // result must still be the plain defaults, not a mixture with port 2200.
  WriteFile(dir / "corvane.json", R"({"port": 2200,)");
  ::testing::internal::CaptureStdout();
  Config config = LoadConfig(dir.path(), "corvane");
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(config, Config{});
  // The broken text has to survive, since writing the defaults over it would destroy the settings
  // that someone could still repair.
  EXPECT_EQ(ReadFile(dir / "corvane.json"), R"({"port": 2200,)");
  EXPECT_NE(log.find("configuration file " + dir.path() + "/corvane.json cannot be used"), std::string::npos) << log;
  EXPECT_NE(log.find("parse error"), std::string::npos) << log;
  // One newline means that the whole failure, parser message included, is a single log line.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST(LoadConfigTest, UnreadableFileIsLoggedAndLeftAlone) {
  TempDir dir;
  // A directory in the file's place makes the read fail for every user, whereas a file without
  // permission bits would still be readable by root.
  std::filesystem::create_directory(dir / "corvane.json");
  ::testing::internal::CaptureStdout();
  Config config = LoadConfig(dir.path(), "corvane");
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(config, Config{});
  EXPECT_TRUE(std::filesystem::is_directory(dir / "corvane.json"));
  EXPECT_NE(log.find("read " + dir.path() + "/corvane.json: is a directory"), std::string::npos) << log;
}

TEST(SaveConfigTest, ChangesOnlyTheSettingsAndKeepsOtherKeys) {
  TempDir dir;
  WriteFile(dir / "corvane.json", "// hand-written\n{\n  \"port\": 2200, /* ssh */\n  \"debug\": false,\n"
                                  "  \"extra\": {\"b\": 1, \"a\": [true]},\n  \"users\": []\n}\n");
  ::chmod((dir / "corvane.json").c_str(), 0640);
  // Each entry tests a different rule. A null leaves the file's value, so debug stays false; the
  // port is stored as the text it was given, with no check of its kind; "other" is neither a
  // setting nor in the file and is dropped; users is replaced as a whole.
  nlohmann::json values = {{"host", "h"}, {"debug", nullptr}, {"port", "2201"}, {"other", 1},
                           {"users", {{{"name", "a"}, {"enabled", true}}}}};
  ASSERT_FALSE(SaveConfig(dir.path(), "corvane", values));
  // The key "extra" is no setting but was in the file, so it stays. The file is written anew in
  // compact, sorted form, which loses the comments and puts "a" before "b" inside "extra".
  EXPECT_EQ(ReadFile(dir / "corvane.json"),
            R"({"debug":false,"extra":{"a":[true],"b":1},"host":"h","port":"2201","users":[{"enabled":true,"name":"a"}]})"
            "\n");
  // The mode set above must outlast the save; it is not forced back to 0600.
  EXPECT_EQ(ModeOf(dir / "corvane.json"), 0640u);
}

TEST(SaveConfigTest, MissingFileIsAnErrorAndNothingIsCreated) {
  TempDir dir;
  // The path is joined with a slash and not tidied: a directory ending in "/./" plus
  // "/corvane.json" gives the "/.//corvane.json" in the message.
  Error err = SaveConfig(dir.path() + "/./", "corvane", {{"port", 1}});
  EXPECT_EQ(err.Message(), "open " + dir.path() + "/.//corvane.json: no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir / "corvane.json"));
}

// An account's keys sit between "gid" and "name"; an account without any is written as it
// always was, with no "keys" at all.
TEST(SaveConfigTest, KeysAreWrittenOnlyWhenThereAreSome) {
  TempDir dir;
  Config config = LoadConfig(dir.path(), "corvane");
  config.Users = {Account("a", true), Account("b", true)};
  config.Users[0].Keys = {"ssh-ed25519 AAAA a@b", "ecdsa-sha2-nistp256 BBBB"};
  ASSERT_FALSE(SaveConfig(dir.path(), "corvane", formatter::util::StructToMap2(config)));
  std::string text = ReadFile(dir / "corvane.json");
  std::string users = text.substr(text.find("\"users\":"));
  EXPECT_EQ(users,
            R"("users":[{"enabled":true,"gid":0,"keys":["ssh-ed25519 AAAA a@b","ecdsa-sha2-nistp256 BBBB"],"name":"a",)"
            R"("pass":"","remark":"","root":"","uid":0},{"enabled":true,"gid":0,"name":"b","pass":"","remark":"",)"
            R"("root":"","uid":0}]})"
            "\n");
  // The account without keys reads back with an empty list, so leaving the key out loses nothing.
  EXPECT_EQ(LoadConfig(dir.path(), "corvane"), config);
}

TEST(SaveConfigTest, RecordRoundTripsThroughTheFile) {
  TempDir dir;
  Config config = LoadConfig(dir.path(), "corvane");
  // A name outside ASCII, used again as the remark, shows that UTF-8 text passes through writing
  // and reading unchanged.
  Users user = Account("新用户", true);
  user.Pass = "0123456789abcdef0123456789abcdef";
  user.Root = "./data";
  user.Remark = user.Name;
  user.Repass = "never stored";
  config.Users.push_back(user);
  config.Port = 2200;
  ASSERT_FALSE(SaveConfig(dir.path() + "/./", "corvane", formatter::util::StructToMap2(config)));
  EXPECT_EQ(ReadFile(dir / "corvane.json").find("repass"), std::string::npos);
  // The repeated password is not stored, so the Config that is read back has it empty; without
  // this line the comparison below would fail.
  config.Users[0].Repass.clear();
  EXPECT_EQ(LoadConfig(dir.path(), "corvane"), config);
  // The first load created the file with this mode, and the save has to keep it, as the file now
  // holds an account's password.
  EXPECT_EQ(ModeOf(dir / "corvane.json"), 0600u);
}

// One setting: a value for it in the file, what reading that value changes, whether the file
// the server writes holds it, and whether it is bound at the server's start.
struct SettingCase {
  // Used both as the key in the file and as the name that KeepBoundAtStart reports.
  const char* key;
  // Must differ from the default, or reading it would prove nothing; the read test below checks
  // this.
  nlohmann::json value;
  // Has to make the same change by hand as reading the value does, since the two results are
  // compared.
  std::function<void(Config&)> set;
  // True for a key that stands in the file even when the setting has its default.
  bool written;
  bool boundAtStart;
};

// The table is built at the first call and then shared by the tests below. An always-written
// setting without a row makes the read test fail, but a missing row for one that is written on
// demand goes unnoticed there.
const std::vector<SettingCase>& SettingCases() {
  static const std::vector<SettingCase> kCases = {
      {"time_format", "15:04", [](Config& c) { c.TimeFormat = "15:04"; }, true, false},
      {"read_only", false, [](Config& c) { c.ReadOnly = false; }, true, false},
      {"debug", false, [](Config& c) { c.Debug = false; }, true, false},
      {"host", "127.0.0.1", [](Config& c) { c.Host = "127.0.0.1"; }, true, true},
      {"port", 2200, [](Config& c) { c.Port = 2200; }, true, true},
      {"key_path", "./other", [](Config& c) { c.KeyPath = "./other"; }, true, true},
      {"max_auth_tries", 3, [](Config& c) { c.MaxAuthTries = 3; }, true, false},
      {"max_auth_error", 7, [](Config& c) { c.MaxAuthError = 7; }, true, false},
      {"max_lock_time", 30, [](Config& c) { c.MaxLockTime = 30; }, true, false},
      {"users", nlohmann::json::array({{{"name", "a"}, {"enabled", true}}}),
       [](Config& c) {
         c.Users.resize(1);
         c.Users[0].Name = "a";
         c.Users[0].Enabled = true;
       },
       true, false},
      {"login_grace_time", 60, [](Config& c) { c.LoginGraceTime = 60; }, false, false},
      {"max_unauthenticated", 100, [](Config& c) { c.MaxUnauthenticated = 100; }, false, true},
      {"max_unauthenticated_per_host", 5, [](Config& c) { c.MaxUnauthenticatedPerHost = 5; }, false, true},
      {"max_sessions", 3, [](Config& c) { c.MaxSessions = 3; }, false, false},
      {"proxy_from", {"10.0.0.0/8"}, [](Config& c) { c.ProxyFrom = {"10.0.0.0/8"}; }, false, false},
      {"transfer_log", true, [](Config& c) { c.TransferLog = true; }, false, false},
      {"metrics_listen", "127.0.0.1:9102", [](Config& c) { c.MetricsListen = "127.0.0.1:9102"; }, false, true},
      {"lockout_ipv6_prefix", 64, [](Config& c) { c.LockoutIpv6Prefix = 64; }, false, false},
      {"lockout_forget_after", 60, [](Config& c) { c.LockoutForgetAfter = 60; }, false, false},
      {"max_read_length", 65536, [](Config& c) { c.MaxReadLength = 65536; }, false, false},
      {"password_hash", "argon2id", [](Config& c) { c.PasswordHash = "argon2id"; }, false, false},
  };
  return kCases;
}

// Each setting is read into its own field, and the file the server writes holds exactly the
// written ones.
TEST(SettingsTest, EachSettingIsReadIntoItsFieldAndWrittenOnlyWhenItIsAlways) {
  TempDir dir;
  std::set<std::string> written;
  for (const SettingCase& c : SettingCases()) {
    SCOPED_TRACE(c.key);
    WriteFile(dir / "corvane.json", nlohmann::json{{c.key, c.value}}.dump());
    Result<Config> read = ReadConfig(dir.path(), "corvane");
    ASSERT_TRUE(read.Ok()) << read.Error().Message();
    Config expected;
    c.set(expected);
    // Guards the row itself: with a value equal to the default, the next check would pass even if
    // the key were ignored.
    EXPECT_NE(expected, Config{});
    EXPECT_EQ(read.Value(), expected);
    EXPECT_EQ(nlohmann::json(expected).contains(c.key), c.written);
    if (c.written) written.insert(c.key);
  }
  std::set<std::string> keys;
  // The defaults are kept in a named variable because items() refers to the object it walks and
  // would dangle on a temporary. Their keys are the ones written for an untouched Config, and the
  // sets must agree both ways.
  const nlohmann::json defaults = Config{};
  for (const auto& [key, value] : defaults.items()) keys.insert(key);
  EXPECT_EQ(keys, written);
}

// Changed alone, a setting bound at start is reported and restored; any other is kept, unreported.
TEST(SettingsTest, ReloadKeepsWhatIsBoundAtStart) {
  const Config running;
  for (const SettingCase& c : SettingCases()) {
    SCOPED_TRACE(c.key);
    Config next;
    c.set(next);
    // The call below changes next in place, so the state before it is copied for the comparison.
    const Config changed = next;
    std::vector<std::string> reported;
    KeepBoundAtStart(running, next, [&](std::string_view key) { reported.emplace_back(key); });
    // For example, port 2200 is reported once and goes back to 2022, while debug set to false is
    // not reported and stays false.
    EXPECT_EQ(reported, c.boundAtStart ? std::vector<std::string>{c.key} : std::vector<std::string>{});
    EXPECT_EQ(next, c.boundAtStart ? running : changed);
  }
}

// Changed together, they are reported in one order and all restored; the others stay changed.
TEST(SettingsTest, ReloadReportsTheBoundSettingsInOrder) {
  const Config running;
  // The first takes every change in the table, the second just those that a reload may apply;
  // after the call the two must be equal.
  Config next, reloadable;
  for (const SettingCase& c : SettingCases()) {
    c.set(next);
    if (!c.boundAtStart) c.set(reloadable);
  }
  std::vector<std::string> reported;
  KeepBoundAtStart(running, next, [&](std::string_view key) { reported.emplace_back(key); });
  // The order belongs to KeepBoundAtStart and not to the table, where "max_unauthenticated" comes
  // before "metrics_listen".
  EXPECT_EQ(reported, (std::vector<std::string>{"host", "port", "key_path", "metrics_listen", "max_unauthenticated",
                                                "max_unauthenticated_per_host"}));
  EXPECT_EQ(next, reloadable);
  reported.clear();
  // After the first call next agrees with the running settings wherever they are bound, so a
  // second call has nothing to report.
  KeepBoundAtStart(running, next, [&](std::string_view key) { reported.emplace_back(key); });
  EXPECT_TRUE(reported.empty());
}

}  // namespace
}  // namespace corvane::core::sftp
