#include "ssh/key_gate.h"


#include <charconv>
#include <climits>
#include <string_view>

#include "ssh/authorized_key.h"

namespace corvane::ssh {
namespace {

// libssh's debug lines that the gate reads (libssh 0.10).
constexpr std::string_view kPacketRead = "packet: read type ";
constexpr std::string_view kPayload = "payload=";
// Only a request for this service gets its key read and its signature checked.
constexpr std::string_view kKeyRequest = "Auth request for service ssh-connection, method publickey for user '";

// A signature type that libssh accepts, for a closed gate: RSA, which the least size refuses.
constexpr char kClosedTypes[] = "rsa-sha2-512";

// The longest public-key request that a key within the limits makes, but for its user name: the
// message type; the service and method names; the signed flag; the algorithm name (the longest
// that logs in); the blob of an RSA key of kMaxRsaBits (type, a 64-bit exponent, modulus); its
// signature (algorithm name, kMaxRsaBits of signature). Every string has its 4-byte length.
constexpr size_t kLongestKeyRequest = 1 + (4 + 14) + (4 + 9) + 1 + (4 + 19) +
                                      (4 + (4 + 7) + (4 + 9) + (4 + kMaxRsaBits / 8 + 1)) +
                                      (4 + (4 + 12) + (4 + kMaxRsaBits / 8)) + 4;

size_t payloadOf(std::string_view line) {
  size_t at = line.find(kPayload);
  if (at == std::string_view::npos) return SIZE_MAX;
  size_t value = SIZE_MAX;
  std::from_chars(line.data() + at + kPayload.size(), line.data() + line.size(), value);
  return value;
}

}  // namespace

KeyGate::KeyGate(ssh_session session, const char* signatureTypes, int minRsaBits)
    : session_(session), signatureTypes_(signatureTypes), minRsaBits_(minRsaBits) {
  previousLevel_ = ssh_get_log_level();
  previousCallback_ = ssh_get_log_callback();
  previousUserdata_ = ssh_get_log_userdata();
  ssh_set_log_level(SSH_LOG_PACKET);
  ssh_set_log_userdata(this);
  ssh_set_log_callback(&KeyGate::onLog);
}

KeyGate::~KeyGate() {
  ssh_set_log_callback(previousCallback_);
  ssh_set_log_userdata(previousUserdata_);
  ssh_set_log_level(previousLevel_);
  open(true);
}

void KeyGate::Accepted() {
  if (queries_ > 0) --queries_;
}

void KeyGate::onLog(int, const char*, const char* message, void* userdata) {
  auto* gate = static_cast<KeyGate*>(userdata);
  std::string_view line(message);
  if (line.find(kPacketRead) != std::string_view::npos) {
    gate->payload_ = payloadOf(line);
    return;
  }
  size_t at = line.find(kKeyRequest);
  if (at == std::string_view::npos) return;
  std::string_view user = line.substr(at + kKeyRequest.size());
  if (user.ends_with('\'')) user.remove_suffix(1);
  gate->onKeyRequest(std::string(user));
}

void KeyGate::onKeyRequest(std::string user) {
  ++queries_;
  // A user name cut short by libssh's line only makes the allowance smaller.
  open(!Exhausted() && payload_ <= kLongestKeyRequest + user.size());
  user_ = std::move(user);
}

void KeyGate::open(bool open) {
  ssh_options_set(session_, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, open ? signatureTypes_ : kClosedTypes);
  int least = open ? minRsaBits_ : INT_MAX;
  ssh_options_set(session_, SSH_OPTIONS_RSA_MIN_SIZE, &least);
}

}  // namespace corvane::ssh
