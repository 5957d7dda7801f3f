// argon2id entries: their PHC string, and their hashes under the bound, in kept memory.
#include "core/sftp/argon2id.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

namespace corvane::core::sftp {

namespace {

constexpr size_t kKeptBytes = size_t{kArgon2MemoryKiB} * 1024;

// The places to compute hashes in: Argon2Concurrency of them, and the memory they keep.
class Places {
 public:
  // Never destroyed: a connection's thread may still be hashing while the process exits.
  static Places& Get() {
    static Places& places = *new Places;
    return places;
  }

  // Waits for a place; its kept block, null when it has none yet.
  std::unique_ptr<uint8_t[]> Take() {
    gate_.acquire();
    std::lock_guard lock(mu_);
    if (kept_.empty()) return nullptr;
    std::unique_ptr<uint8_t[]> block = std::move(kept_.back());
    kept_.pop_back();
    return block;
  }

  void Give(std::unique_ptr<uint8_t[]> block) {
    {
      std::lock_guard lock(mu_);
      if (block) kept_.push_back(std::move(block));
    }
    gate_.release();
  }

 private:
  Places() : gate_(static_cast<std::ptrdiff_t>(Argon2Concurrency())) {}

  std::counting_semaphore<> gate_;
  std::mutex mu_;
  std::vector<std::unique_ptr<uint8_t[]>> kept_;  // guarded by mu_
};

// A hash's place, held for as long as it lives. libargon2's allocator has no argument of the
// caller's, so the place is found through the thread, which runs the whole hash.
class Turn {
 public:
  Turn() : block_(Places::Get().Take()) { current = this; }
  ~Turn() {
    current = nullptr;
    Places::Get().Give(std::move(block_));
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // The hash's memory: the place's block when it fits, else memory of its own.
  static int Allocate(uint8_t** memory, size_t bytes) {
    Turn* turn = current;
    if (turn != nullptr && bytes <= kKeptBytes) {
      if (!turn->block_) turn->block_.reset(new (std::nothrow) uint8_t[kKeptBytes]);
      if (turn->block_) {
        *memory = turn->block_.get();
        return ARGON2_OK;
      }
    }
    *memory = static_cast<uint8_t*>(std::malloc(bytes));
    return *memory != nullptr ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
  }

  static void Free(uint8_t* memory, size_t) {
    Turn* turn = current;
    if (turn != nullptr && turn->block_ && memory == turn->block_.get()) return;
    std::free(memory);
  }

 private:
  static thread_local Turn* current;
  std::unique_ptr<uint8_t[]> block_;
};

thread_local Turn* Turn::current = nullptr;

struct Params {
  uint32_t memoryKiB = kArgon2MemoryKiB;
  uint32_t passes = kArgon2Passes;
  uint32_t lanes = kArgon2Lanes;
};

// One hash of password into out (its size is the hash's); 0 (ARGON2_OK) or libargon2's code.
int hash(std::string_view password, const std::vector<uint8_t>& salt, const Params& params, std::vector<uint8_t>& out) {
  if (password.size() > ARGON2_MAX_PWD_LENGTH) return ARGON2_PWD_TOO_LONG;
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(out.size());
  // Neither is written to: the flags that would wipe them are off.
  ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = const_cast<uint8_t*>(salt.data());
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.t_cost = params.passes;
  ctx.m_cost = params.memoryKiB;
  ctx.lanes = params.lanes;
  ctx.threads = params.lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = &Turn::Allocate;
  ctx.free_cbk = &Turn::Free;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  Turn turn;
  return argon2_ctx(&ctx, Argon2_id);
}

Error argon2Error(int code) { return Error(std::string("argon2id: ") + argon2_error_message(code)); }

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 without padding, as PHC strings have it.
std::string base64(const std::vector<uint8_t>& bytes) {
  std::string text;
  uint32_t bits = 0;
  int held = 0;
  for (uint8_t byte : bytes) {
    bits = (bits << 8) | byte;
    held += 8;
    while (held >= 6) {
      held -= 6;
      text += kBase64[(bits >> held) & 0x3F];
    }
  }
  if (held > 0) text += kBase64[(bits << (6 - held)) & 0x3F];
  return text;
}

std::optional<std::vector<uint8_t>> unbase64(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> bytes;
  uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    size_t value = kBase64.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<uint8_t>(bits >> held));
    }
  }
  return bytes;
}

// Takes prefix off the front of text, when it is there.
bool take(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

bool takeNumber(std::string_view& text, uint32_t& number) {
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (err != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return true;
}

bool takeBase64(std::string_view& text, std::vector<uint8_t>& bytes) {
  std::string_view field = text.substr(0, text.find('$'));
  std::optional<std::vector<uint8_t>> decoded = unbase64(field);
  if (!decoded || decoded->empty()) return false;
  bytes = std::move(*decoded);
  text.remove_prefix(field.size());
  return true;
}

struct Entry {
  Params params;
  std::vector<uint8_t> salt, hash;
};

std::optional<Entry> parse(std::string_view text) {
  Entry entry;
  Params& p = entry.params;
  if (take(text, "$argon2id$v=19$m=") && takeNumber(text, p.memoryKiB) && take(text, ",t=") &&
      takeNumber(text, p.passes) && take(text, ",p=") && takeNumber(text, p.lanes) && take(text, "$") &&
      takeBase64(text, entry.salt) && take(text, "$") && takeBase64(text, entry.hash) && text.empty()) {
    return entry;
  }
  return std::nullopt;
}

}  // namespace

size_t Argon2Concurrency() {
  return std::clamp<size_t>(2 * static_cast<size_t>(std::thread::hardware_concurrency()), 2, 8);
}

Result<std::string> MakeArgon2id(std::string_view password) {
  std::vector<uint8_t> salt(kArgon2SaltBytes), out(kArgon2HashBytes);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return Error("argon2id: no random salt");
  const Params params;
  if (int code = hash(password, salt, params, out); code != ARGON2_OK) return argon2Error(code);
  return "$argon2id$v=19$m=" + std::to_string(params.memoryKiB) + ",t=" + std::to_string(params.passes) +
         ",p=" + std::to_string(params.lanes) + "$" + base64(salt) + "$" + base64(out);
}

Result<bool> VerifyArgon2id(std::string_view text, std::string_view password) {
  std::optional<Entry> entry = parse(text);
  if (!entry) return Error("argon2id: not of the form $argon2id$v=19$m=M,t=T,p=P$SALT$HASH");
  std::vector<uint8_t> out(entry->hash.size());
  if (int code = hash(password, entry->salt, entry->params, out); code != ARGON2_OK) return argon2Error(code);
  return CRYPTO_memcmp(out.data(), entry->hash.data(), out.size()) == 0;
}

void SpendArgon2id(std::string_view password) {
  std::vector<uint8_t> salt(kArgon2SaltBytes), out(kArgon2HashBytes);
  hash(password, salt, Params{}, out);
}

}  // namespace corvane::core::sftp
