#include "core/sftp/auth.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>

#include "core/ledger/ledger.h"
#include "core/sftp/password.h"
#include "formatter/util/value.h"
#include "ssh/authorized_key.h"
#include "ssh/test_support.h"

namespace corvane::core::sftp {
namespace {

using ssh::testkit::ReadFile;
using ssh::testkit::TempDir;

constexpr char kClient[] = "192.0.2.7";

class AuthTest : public ::testing::Test {
 protected:
  AuthTest() {
    config_.Users = {account("alice", "right", "/srv/alice", true), account("carol", "pw", "/srv/carol", false)};
    ctx_.config = &config_;
    ctx_.ledgerDir = dir_ / "log/";
    ctx_.events = events::New();
    ctx_.events->AddEvent("onClientLogin", "record", [this](const events::Callback& c) {
      std::lock_guard lock(mu_);
      logins_.push_back(c);
    });
    logger_ = logging::New();
    logger_->Handle([this](const logging::Log& log) {
      std::lock_guard lock(mu_);
      logLines_.push_back(log.Message);
      return true;
    });
    ctx_.logger = logger_.get();
  }

  static Users account(const std::string& name, const std::string& password, const std::string& root, bool enabled) {
    Users u;
    u.Name = name;
    u.Pass = formatter::util::Md5(password);
    u.Root = root;
    u.Enabled = enabled;
    return u;
  }

  // Runs check, capturing what it prints (the "PID:" line) into stdout_.
  template <class Check>
  auto captured(Check check) {
    std::string capture = dir_ / "stdout";
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    FILE* out = fopen(capture.c_str(), "w");
    dup2(fileno(out), STDOUT_FILENO);
    auto result = check();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    fclose(out);
    stdout_ = ReadFile(capture);
    return result;
  }
  static ssh::ConnMetadata meta(const std::string& user, const std::string& host = kClient) {
    return {user, (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":50000", host};
  }

  // One attempt from host.
  Result<ssh::Permissions> attempt(const std::string& user, const std::string& password, const std::string& host = kClient) {
    return captured([&] { return CheckPassword(ctx_, meta(user, host), password); });
  }
  ssh::KeyAnswer offer(const std::string& user, const ssh::PublicKey& key, ssh::KeyProof proof) {
    return captured([&] { return CheckPublicKey(ctx_, meta(user), key, proof); });
  }

  // The effects of alice's one login from kClient: her permissions, the ledger gone, the "PID:"
  // line, the login event and record.
  void expectAliceLoggedIn(const ssh::Permissions& granted) {
    EXPECT_EQ(granted.extensions, (std::map<std::string, std::string>{{"name", "alice"}, {"root", "/srv/alice"}}));
    EXPECT_FALSE(std::filesystem::exists(ledger()));
    EXPECT_EQ(stdout_, "PID: " + std::to_string(getpid()) + "\n");
    std::string message = "已登录：SFTP 成功，用户名：alice，目录：/srv/alice，客户端：192.0.2.7:50000";
    ASSERT_EQ(logins_.size(), 1u);
    EXPECT_EQ(logins_[0].Message, message);
    EXPECT_EQ(logins_[0].Param, (formatter::util::Value{{"name", "alice"}, {"root", "/srv/alice"}}));
    EXPECT_EQ(logLines_, std::vector<std::string>{message});
  }

  std::filesystem::path ledger(const std::string& host = kClient) { return std::filesystem::path(dir_ / "log") / (host + ".log"); }
  std::string ledgerText(const std::string& host = kClient) { return ReadFile(ledger(host)); }
  void writeLedger(const std::string& text, const std::string& host = kClient) {
    std::filesystem::create_directories(dir_ / "log");
    std::ofstream(ledger(host)) << text;
  }
  static int64_t nowNanos() { return ledger::UnixNanos(std::chrono::system_clock::now()); }

  TempDir dir_;
  Config config_;
  AuthContext ctx_;
  std::shared_ptr<logging::Logger> logger_;
  std::mutex mu_;
  std::vector<events::Callback> logins_;
  std::vector<std::string> logLines_;
  std::string stdout_;
};

TEST_F(AuthTest, RightPasswordLogsInRemovesTheLedgerAndFiresTheEvent) {
  writeLedger("3");
  auto granted = attempt("alice", "right");
  ASSERT_TRUE(granted.Ok()) << granted.Error().Message();
  expectAliceLoggedIn(granted.Value());
}

TEST_F(AuthTest, EveryWrongCombinationCountsOnceWithTheWrongPasswordText) {
  struct Case {
    std::string user, password;
  };
  int count = 0;
  for (const auto& c : {Case{"alice", "wrong"}, Case{"mallory", "right"}, Case{"Alice", "right"}, Case{"alice", ""},
                        Case{"alice", "right "}}) {
    auto result = attempt(c.user, c.password);
    ASSERT_FALSE(result.Ok());
    EXPECT_EQ(result.Error().Message(), "登录：SFTP 失败，账号或密码错误：\"" + c.user + "\"");
    EXPECT_EQ(ledgerText(), std::to_string(++count));
  }
  EXPECT_TRUE(logins_.empty());
  EXPECT_TRUE(stdout_.empty());
}

TEST_F(AuthTest, SevenFailuresLockTheAddressEvenAgainstTheRightPassword) {
  for (int i = 1; i <= 6; ++i) {
    ASSERT_FALSE(attempt("alice", "wrong").Ok());
    ASSERT_EQ(ledgerText(), std::to_string(i));
  }
  int64_t before = nowNanos();
  auto seventh = attempt("alice", "wrong");
  EXPECT_EQ(seventh.Error().Message(), "登录：SFTP 失败，账号或密码错误：\"alice\"");
  int64_t lock = std::stoll(ledgerText());
  EXPECT_GE(lock, before + 15 * 60'000'000'000LL);
  EXPECT_LE(lock, nowNanos() + 15 * 60'000'000'000LL);

  auto locked = attempt("alice", "right");
  ASSERT_FALSE(locked.Ok());
  EXPECT_EQ(locked.Error().Message(), "登录：SFTP 失败，错误次数过多请 15 分钟后再试！");
  EXPECT_EQ(ledgerText(), std::to_string(lock));
  EXPECT_TRUE(logins_.empty());
}

TEST_F(AuthTest, ExpiredLockLetsTheRightPasswordInAndRelocksOnAFailure) {
  writeLedger(std::to_string(nowNanos() - 1'000'000'000));
  EXPECT_FALSE(attempt("alice", "wrong").Ok());
  EXPECT_GT(std::stoll(ledgerText()), nowNanos() + 14 * 60'000'000'000LL);

  writeLedger(std::to_string(nowNanos() - 1'000'000'000));
  EXPECT_TRUE(attempt("alice", "right").Ok());
  EXPECT_FALSE(std::filesystem::exists(ledger()));
}

TEST_F(AuthTest, LedgerThatIsNotAPlainNumberCountsAsZero) {
  writeLedger("3\n");
  EXPECT_FALSE(attempt("alice", "wrong").Ok());
  EXPECT_EQ(ledgerText(), "1");
}

TEST_F(AuthTest, DisabledAccountIsRefusedWithoutTouchingTheLedger) {
  writeLedger("2");
  auto result = attempt("carol", "pw");
  ASSERT_FALSE(result.Ok());
  EXPECT_EQ(result.Error().Message(), "登录：SFTP 失败，账号已暂停使用：\"carol\"");
  EXPECT_EQ(ledgerText(), "2");
}

TEST_F(AuthTest, LaterAccountOfTheSameNameCanMatch) {
  config_.Users.insert(config_.Users.begin(), account("alice", "old", "/srv/old", true));
  auto granted = attempt("alice", "right");
  ASSERT_TRUE(granted.Ok());
  EXPECT_EQ(granted.Value().extensions.at("root"), "/srv/alice");
}

TEST_F(AuthTest, NoAccountsRefusesEveryoneWithoutALedger) {
  config_.Users.clear();
  auto result = attempt("alice", "right");
  ASSERT_FALSE(result.Ok());
  EXPECT_EQ(result.Error().Message(), "登录：SFTP 失败，未设置权限组");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "log"));
}

TEST_F(AuthTest, WithoutAThresholdNobodyIsLockedButFailuresAreStillCounted) {
  config_.MaxAuthError = 0;
  writeLedger(std::to_string(nowNanos() + 60'000'000'000LL));
  EXPECT_TRUE(attempt("alice", "right").Ok());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(attempt("alice", "wrong").Ok());
  // Each failure above 0 writes a lock, which is never checked.
  EXPECT_GT(std::stoll(ledgerText()), nowNanos());
  EXPECT_TRUE(attempt("alice", "right").Ok());
}

TEST_F(AuthTest, EveryAddressHasItsOwnLedger) {
  for (const std::string host : {"2001:db8::1", "2001:db8::2", "::1", "192.0.2.8"}) {
    EXPECT_FALSE(attempt("alice", "wrong", host).Ok());
    EXPECT_EQ(ledgerText(host), "1") << host;
  }
  EXPECT_FALSE(std::filesystem::exists(ledger()));
}

// A ledger that is there but cannot be read refuses every login from the address, with one
// error line; it is not written over.
TEST_F(AuthTest, AnUnreadableLedgerRefusesTheLogin) {
  std::filesystem::create_directories(ledger());
  std::string why = "lockout ledger cannot be used, login refused: read " + ledger().string() + ": is a directory";
  auto right = attempt("alice", "right");
  ASSERT_FALSE(right.Ok());
  EXPECT_EQ(right.Error().Message(), why);
  EXPECT_FALSE(attempt("alice", "wrong").Ok());
  EXPECT_EQ(logLines_, (std::vector<std::string>{why, why}));
  EXPECT_TRUE(std::filesystem::is_directory(ledger()));
  EXPECT_TRUE(logins_.empty());

  // Without a lockout the ledger is not read for the check.
  config_.MaxAuthError = 0;
  EXPECT_TRUE(attempt("alice", "right").Ok());
}

// Sets a resource limit for the life of the object.
class Limit {
 public:
  Limit(int resource, rlim_t soft) : resource_(resource) {
    getrlimit(resource_, &saved_);
    rlimit lowered{soft, saved_.rlim_max};
    setrlimit(resource_, &lowered);
  }
  ~Limit() { setrlimit(resource_, &saved_); }

 private:
  int resource_;
  rlimit saved_{};
};

// A failure that cannot be written (here beyond the file size limit) is reported, not
// silently lost; the attempt stays refused with its own text.
TEST_F(AuthTest, AFailureThatCannotBeWrittenIsReported) {
  writeLedger("2");
  sighandler_t old = signal(SIGXFSZ, SIG_IGN);
  Result<ssh::Permissions> result = Error("not run");
  {
    Limit noFileGrowth(RLIMIT_FSIZE, 0);
    result = CheckPassword(ctx_, {"alice", "192.0.2.7:50000", kClient}, "wrong");
  }
  signal(SIGXFSZ, old);
  EXPECT_EQ(result.Error().Message(), "登录：SFTP 失败，账号或密码错误：\"alice\"");
  EXPECT_EQ(logLines_, std::vector<std::string>{"lockout ledger cannot be used, login refused: write " +
                                                ledger().string() + ": file too large"});
  EXPECT_EQ(ledgerText(), "2");
}

// Without a free descriptor the ledger cannot be locked, so it cannot be checked.
TEST_F(AuthTest, NoFreeDescriptorRefusesTheLogin) {
  // The same calls once with descriptors to spare: the sanitizers' type checks then find their
  // answers cached instead of opening a pipe of their own below.
  ASSERT_TRUE(attempt("alice", "right").Ok());
  ASSERT_FALSE(attempt("alice", "wrong").Ok());
  logLines_.clear();
  logins_.clear();
  writeLedger("2");
  Result<ssh::Permissions> result = Error("not run");
  {
    Limit noDescriptors(RLIMIT_NOFILE, 0);
    result = CheckPassword(ctx_, {"alice", "192.0.2.7:50000", kClient}, "right");
  }
  EXPECT_EQ(result.Error().Message(),
            "lockout ledger cannot be used, login refused: open " + (dir_ / "log/.lock") + ": too many open files");
  EXPECT_EQ(logLines_, std::vector<std::string>{result.Error().Message()});
  EXPECT_EQ(ledgerText(), "2");
  EXPECT_TRUE(logins_.empty());
}

// Public keys: what each request answers, and what it does to the ledger and the login
// records. Only a signed request of a listed key of an enabled account logs in.
TEST_F(AuthTest, PublicKeyRequests) {
  ssh::testkit::TempDir keyDir;
  std::map<std::string, ssh::PublicKey> keys;
  for (const char* name : {"alice", "carol", "stranger"}) {
    ssh::testkit::MakeKey(keyDir, name, "-t ed25519");
    keys[name] = ssh::ParseAuthorizedKey(ssh::testkit::PublicKeyLine(keyDir, name)).Value().key;
  }
  config_.Users[0].Keys = {"junk", ssh::testkit::PublicKeyLine(keyDir, "alice")};
  config_.Users[1].Keys = {ssh::testkit::PublicKeyLine(keyDir, "carol")};
  AccountKeys accountKeys(config_.Users);
  ctx_.keys = &accountKeys;

  using Kind = ssh::KeyAnswer::Kind;
  using ssh::KeyProof;
  const std::string locked = std::to_string(nowNanos() + 60'000'000'000LL);
  const std::string lockText = "登录：SFTP 失败，错误次数过多请 15 分钟后再试！";
  struct Case {
    std::string user, key;
    KeyProof proof;
    std::string ledgerBefore;
    Kind kind;
    std::string refusal;
    std::string ledgerAfter;  // "" when there is none
  };
  const Case cases[] = {
      {"alice", "alice", KeyProof::kOffered, "2", Kind::kAccept, "", "2"},
      {"alice", "stranger", KeyProof::kOffered, "2", Kind::kPassOver, "", "2"},
      {"alice", "stranger", KeyProof::kSigned, "2", Kind::kPassOver, "", "2"},
      {"alice", "stranger", KeyProof::kBadSignature, "2", Kind::kPassOver, "", "2"},
      {"alice", "carol", KeyProof::kSigned, "2", Kind::kPassOver, "", "2"},
      {"Alice", "alice", KeyProof::kSigned, "2", Kind::kPassOver, "", "2"},
      {"alice", "alice", KeyProof::kBadSignature, "2", Kind::kRefuse, "登录：SFTP 失败，账号或密码错误：\"alice\"", "3"},
      {"carol", "carol", KeyProof::kOffered, "2", Kind::kRefuse, "登录：SFTP 失败，账号已暂停使用：\"carol\"", "2"},
      {"carol", "carol", KeyProof::kSigned, "2", Kind::kRefuse, "登录：SFTP 失败，账号已暂停使用：\"carol\"", "2"},
      {"alice", "alice", KeyProof::kOffered, locked, Kind::kRefuse, lockText, locked},
      {"alice", "alice", KeyProof::kSigned, locked, Kind::kRefuse, lockText, locked},
      // A key that no account holds needs no ledger, locked or not.
      {"alice", "stranger", KeyProof::kOffered, locked, Kind::kPassOver, "", locked},
  };
  for (const auto& c : cases) {
    std::string label = c.user + " " + c.key + " " + std::to_string(static_cast<int>(c.proof)) + " " + c.ledgerBefore;
    writeLedger(c.ledgerBefore);
    ssh::KeyAnswer answer = offer(c.user, keys.at(c.key), c.proof);
    EXPECT_EQ(answer.kind, c.kind) << label;
    EXPECT_EQ(answer.refusal, c.refusal) << label;
    EXPECT_TRUE(answer.permissions.extensions.empty()) << label;
    EXPECT_EQ(ledgerText(), c.ledgerAfter) << label;
  }
  EXPECT_TRUE(logins_.empty());
  EXPECT_TRUE(logLines_.empty());
  EXPECT_TRUE(stdout_.empty());

  // The one that logs in, as a right password does.
  writeLedger("2");
  ssh::KeyAnswer answer = offer("alice", keys.at("alice"), KeyProof::kSigned);
  ASSERT_EQ(answer.kind, Kind::kAccept);
  expectAliceLoggedIn(answer.permissions);
  EXPECT_EQ(accountKeys.Problems(),
            std::vector<std::string>{"key 1 of account \"alice\" cannot log in, left out: unknown key type \"junk\""});
}

// A key that no account holds is answered without the ledger: even while another login holds the
// lockout folder's lock, as a flood of such keys would otherwise make every login wait.
TEST_F(AuthTest, AnUnlistedKeyIsAnsweredWithoutTheLedgerLock) {
  ssh::testkit::TempDir keyDir;
  ssh::testkit::MakeKey(keyDir, "stranger", "-t ed25519");
  ssh::PublicKey stranger = ssh::ParseAuthorizedKey(ssh::testkit::PublicKeyLine(keyDir, "stranger")).Value().key;
  AccountKeys accountKeys(config_.Users);
  ctx_.keys = &accountKeys;

  std::optional<ledger::Ledger> held(ledger::Ledger::Open(ctx_.ledgerDir, kClient).Value());
  auto answer = std::async(std::launch::async, [&] { return CheckPublicKey(ctx_, meta("alice"), stranger, ssh::KeyProof::kOffered); });
  const bool answeredWhileHeld = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  held.reset();
  EXPECT_TRUE(answeredWhileHeld);
  EXPECT_EQ(answer.get().kind, ssh::KeyAnswer::Kind::kPassOver);
}

// The day `days` from today in the local time zone, as "expires" writes it.
std::string LocalDay(int days) {
  std::time_t now = std::time(nullptr);
  std::tm day{};
  localtime_r(&now, &day);
  day.tm_mday += days;
  day.tm_hour = 12;  // clear of any summer time change
  day.tm_isdst = -1;
  std::mktime(&day);
  char text[16];
  std::strftime(text, sizeof(text), "%Y-%m-%d", &day);
  return text;
}

// "expires" and "allow_from": alice's password, wrong then right, from a host. An account that
// they shut out gets the same text and the same count in the ledger either way, so neither tells
// whether the password was right; one they let in logs in as ever.
TEST_F(AuthTest, ExpiresAndAllowFromDecideAlikeWhateverThePassword) {
  using metrics::LoginMethod;
  using metrics::LoginResult;
  const std::string expired = "登录：SFTP 失败，账号已过期：\"alice\"";
  const std::string wrong = "登录：SFTP 失败，账号或密码错误：\"alice\"";
  struct Case {
    const char* label;
    std::optional<std::string> expires;
    std::optional<std::vector<std::string>> allowFrom;
    std::string host;
    std::string refusal;  // of both attempts; "" when the right password logs in
    LoginResult result;   // of both attempts when refused
  };
  using Hosts = std::vector<std::string>;
  const Case cases[] = {
      {"expired yesterday", LocalDay(-1), std::nullopt, kClient, expired, LoginResult::kExpired},
      {"expires today", LocalDay(0), std::nullopt, kClient, "", LoginResult::kSuccess},
      {"expires tomorrow", LocalDay(1), std::nullopt, kClient, "", LoginResult::kSuccess},
      {"allowed address", std::nullopt, Hosts{"198.51.100.0/24", "192.0.2.7"}, kClient, "", LoginResult::kSuccess},
      {"address outside the range", std::nullopt, Hosts{"192.0.2.128/25"}, kClient, wrong, LoginResult::kAddress},
      {"IPv6 range", std::nullopt, Hosts{"2001:db8::/32"}, "2001:db8:5::7", "", LoginResult::kSuccess},
      {"outside the IPv6 range", std::nullopt, Hosts{"2001:db8::/32"}, "2001:db9::7", wrong, LoginResult::kAddress},
      {"expired, from outside", LocalDay(-1), Hosts{"2001:db8::/32"}, kClient, expired, LoginResult::kExpired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    config_.Users[0].Expires = c.expires;
    config_.Users[0].AllowFrom = c.allowFrom;
    RulesByAccount rules(config_.Users, false);
    ctx_.rules = &rules;
    metrics::Metrics metrics;
    ctx_.metrics = &metrics;
    std::filesystem::remove_all(dir_ / "log");
    logLines_.clear();
    logins_.clear();
    auto logins = [&](LoginResult result) {
      return metrics.Read().logins[static_cast<size_t>(LoginMethod::kPassword)][static_cast<size_t>(result)];
    };

    auto wrongPassword = attempt("alice", "wrong", c.host);
    ASSERT_FALSE(wrongPassword.Ok());
    EXPECT_EQ(wrongPassword.Error().Message(), c.refusal.empty() ? wrong : c.refusal);
    EXPECT_EQ(ledgerText(c.host), "1");
    auto rightPassword = attempt("alice", "right", c.host);
    const std::string refusedFrom =
        "login refused: account \"alice\" does not log in from " + c.host + " (allow_from)";
    if (c.refusal.empty()) {
      ASSERT_TRUE(rightPassword.Ok()) << rightPassword.Error().Message();
      EXPECT_FALSE(std::filesystem::exists(ledger(c.host)));
      EXPECT_EQ(logins(LoginResult::kWrongSecret), 1u);
      EXPECT_EQ(logins(LoginResult::kSuccess), 1u);
      EXPECT_EQ(logins_.size(), 1u);
    } else {
      ASSERT_FALSE(rightPassword.Ok());
      EXPECT_EQ(rightPassword.Error().Message(), c.refusal);
      EXPECT_EQ(ledgerText(c.host), "2");
      EXPECT_EQ(logins(c.result), 2u);
      EXPECT_TRUE(logins_.empty());
    }
    // Only the log tells why an address is refused.
    const size_t told = std::count(logLines_.begin(), logLines_.end(), refusedFrom);
    EXPECT_EQ(told, c.result == LoginResult::kAddress ? 2u : 0u);
  }
}

// A disabled account past its day, or from outside its addresses, is refused as such accounts
// are: the day and the address are checked before the password can show that it is disabled.
// A key of an account that they shut out is refused, and counted, as its password would be.
TEST_F(AuthTest, ExpiresAndAllowFromHoldForDisabledAccountsAndKeys) {
  ssh::testkit::TempDir keyDir;
  ssh::testkit::MakeKey(keyDir, "alice", "-t ed25519");
  ssh::PublicKey aliceKey = ssh::ParseAuthorizedKey(ssh::testkit::PublicKeyLine(keyDir, "alice")).Value().key;
  config_.Users[0].Keys = {ssh::testkit::PublicKeyLine(keyDir, "alice")};
  config_.Users[0].AllowFrom = std::vector<std::string>{"10.0.0.0/8"};
  config_.Users[1].Expires = LocalDay(-1);
  AccountKeys accountKeys(config_.Users);
  ctx_.keys = &accountKeys;
  RulesByAccount rules(config_.Users, false);
  ctx_.rules = &rules;

  auto carol = attempt("carol", "pw");
  EXPECT_EQ(carol.Error().Message(), "登录：SFTP 失败，账号已过期：\"carol\"");
  EXPECT_EQ(ledgerText(), "1");
  using Kind = ssh::KeyAnswer::Kind;
  for (ssh::KeyProof proof : {ssh::KeyProof::kOffered, ssh::KeyProof::kSigned, ssh::KeyProof::kBadSignature}) {
    ssh::KeyAnswer answer = offer("alice", aliceKey, proof);
    EXPECT_EQ(answer.kind, Kind::kRefuse);
    EXPECT_EQ(answer.refusal, "登录：SFTP 失败，账号或密码错误：\"alice\"");
  }
  EXPECT_EQ(ledgerText(), "4");
  EXPECT_TRUE(logins_.empty());
  EXPECT_TRUE(stdout_.empty());
}

TEST_F(AuthTest, AnArgon2idEntryLogsInAndCountsAWrongPassword) {
  config_.Users[0].Pass = MakeDigest(DigestKind::kArgon2id, "right").Value();
  auto wrong = attempt("alice", "wrong");
  ASSERT_FALSE(wrong.Ok());
  EXPECT_EQ(wrong.Error().Message(), "登录：SFTP 失败，账号或密码错误：\"alice\"");
  EXPECT_EQ(ledgerText(), "1");
  auto granted = attempt("alice", "right");
  ASSERT_TRUE(granted.Ok()) << granted.Error().Message();
  expectAliceLoggedIn(granted.Value());
}

// With argon2id in play (the setting, or an argon2id entry) an unknown name and an MD5 entry
// cost as much as an argon2id entry; without it no attempt computes an argon2id hash. The cost
// is the attempt's processor time (the hash runs on the caller's thread), which the ledger's
// writes, waiting for the disk, do not blur.
TEST_F(AuthTest, EveryAttemptCostsAHashWhenArgon2idIsInPlay) {
  config_.MaxAuthError = 0;
  auto cpuNow = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  auto median = [&](const std::string& user, const std::string& password) {
    std::vector<std::chrono::nanoseconds> took;
    for (int i = 0; i < 5; ++i) {
      const auto start = cpuNow();
      EXPECT_FALSE(attempt(user, password).Ok());
      took.push_back(cpuNow() - start);
    }
    std::sort(took.begin(), took.end());
    return took[2];
  };
  config_.Users.push_back(account("dave", "", "/srv/dave", true));
  config_.Users.back().Pass = MakeDigest(DigestKind::kArgon2id, "right").Value();
  const auto argon2id = median("dave", "wrong");
  for (const char* kind : {"md5", "argon2id"}) {
    config_.PasswordHash = kind;
    EXPECT_GT(median("nobody", "right"), argon2id / 4) << kind;
    EXPECT_GT(median("alice", "wrong"), argon2id / 4) << kind;
  }
  config_.PasswordHash = "md5";
  config_.Users.pop_back();
  EXPECT_LT(median("nobody", "right"), argon2id / 4);
  EXPECT_LT(median("alice", "wrong"), argon2id / 4);
}

TEST_F(AuthTest, NonAsciiPasswordIsHashedOverItsBytes) {
  config_.Users.push_back(account("dave", "密码🔑", "/srv/dave", true));
  EXPECT_TRUE(attempt("dave", "密码🔑").Ok());
}

}  // namespace
}  // namespace corvane::core::sftp
