#include "ssh/authorized_key.h"

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <vector>

#include "formatter/util/format.h"
#include "ssh/public_key_impl.h"

namespace corvane::ssh {
namespace {

using formatter::util::Sprintf;

using KeyPtr = std::unique_ptr<ssh_key_struct, decltype(&ssh_key_free)>;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (true) {
    while (at < line.size() && isBlank(line[at])) ++at;
    if (at == line.size()) return fields;
    size_t end = at;
    while (end < line.size() && !isBlank(line[end])) ++end;
    fields.push_back(line.substr(at, end - at));
    at = end;
  }
}

// What follows the blob, without blanks at its ends.
std::string_view commentAfter(std::string_view line, std::string_view blob) {
  std::string_view rest = line.substr(static_cast<size_t>(blob.data() + blob.size() - line.data()));
  while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && isBlank(rest.back())) rest.remove_suffix(1);
  return rest;
}

enum ssh_keytypes_e typeNamed(std::string_view name) { return ssh_key_type_from_name(std::string(name).c_str()); }

// Why a type is not one that logs in, or nothing when it is.
std::optional<std::string> typeRefusal(std::string_view type) {
  switch (typeNamed(type)) {
    case SSH_KEYTYPE_ED25519:
    case SSH_KEYTYPE_RSA: return std::nullopt;
    case SSH_KEYTYPE_ECDSA_P256:
    case SSH_KEYTYPE_ECDSA_P384:
    case SSH_KEYTYPE_ECDSA_P521:
      // libssh also takes the bare "ecdsa" for any curve; a line names its curve.
      if (type.starts_with("ecdsa-sha2-")) return std::nullopt;
      break;
    case SSH_KEYTYPE_SK_ECDSA:
    case SSH_KEYTYPE_SK_ED25519:
      // libssh's login callback learns nothing of a signature's flags, so a signature made
      // without the touch that the key exists to demand could not be told apart.
      return "security keys are not accepted: this server cannot check that the key was touched";
    case SSH_KEYTYPE_DSS: return "DSA keys are not accepted";
    case SSH_KEYTYPE_UNKNOWN: return Sprintf("unknown key type %q", type);
    default:
      if (type.find("-cert-") != std::string_view::npos) return "certificates are not accepted";
      break;
  }
  return Sprintf("key type %q is not accepted", type);
}

// The bytes of canonical base64 text, as libssh writes it.
std::string decodeBase64(const std::string& text) {
  std::string bytes(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  bytes.resize(n < 0 ? 0 : static_cast<size_t>(n) - padding);
  return bytes;
}

// SSH wire strings (a 32-bit big-endian length, then that many bytes) from the front of a blob.
class BlobReader {
 public:
  explicit BlobReader(std::string_view blob) : rest_(blob) {}

  std::optional<std::string_view> Next() {
    if (rest_.size() < 4) return std::nullopt;
    size_t length = 0;
    for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(rest_[static_cast<size_t>(i)]);
    rest_.remove_prefix(4);
    if (length > rest_.size()) return std::nullopt;
    std::string_view field = rest_.substr(0, length);
    rest_.remove_prefix(length);
    return field;
  }

 private:
  std::string_view rest_;
};

int bitLength(std::string_view number) {
  size_t at = number.find_first_not_of('\0');
  if (at == std::string_view::npos) return 0;
  int bits = static_cast<int>(number.size() - at) * 8;
  for (auto top = static_cast<unsigned char>(number[at]); (top & 0x80) == 0; top = static_cast<unsigned char>(top << 1)) {
    --bits;
  }
  return bits;
}

// The key's size in bits, after checking the blob against its type (libssh reads an ECDSA blob
// as whatever curve it is told); 0 when they do not match.
int bitsOf(const std::string& type, std::string_view blob) {
  BlobReader reader(blob);
  if (reader.Next() != type) return 0;
  if (type == "ssh-rsa") {
    reader.Next();  // the public exponent
    std::optional<std::string_view> modulus = reader.Next();
    return modulus ? bitLength(*modulus) : 0;
  }
  if (type.starts_with("ecdsa-sha2-nistp")) {
    std::string curve = type.substr(std::string_view("ecdsa-sha2-").size());
    if (reader.Next() != curve) return 0;
    return std::stoi(curve.substr(std::string_view("nistp").size()));
  }
  return 256;  // Ed25519
}

Result<int> checkedBits(const std::string& type, std::string_view blob) {
  int bits = bitsOf(type, blob);
  if (bits == 0) return Error(Sprintf("the key's data is not of type %s", type));
  if (type != "ssh-rsa") return bits;
  if (bits < kMinRsaBits) return Error(Sprintf("RSA key of %d bits: at least %d are needed", bits, kMinRsaBits));
  if (bits > kMaxRsaBits) return Error(Sprintf("RSA key of %d bits: at most %d are accepted", bits, kMaxRsaBits));
  return bits;
}

Result<std::string> fingerprintOf(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t length = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != SSH_OK) {
    return Error("cannot hash the key");
  }
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
  ssh_clean_pubkey_hash(&hash);
  if (text == nullptr) return Error("cannot hash the key");
  std::string fingerprint = text;
  ssh_string_free_char(text);
  return fingerprint;
}

}  // namespace

int KeyBits(const PublicKey& key) { return bitsOf(key.type, decodeBase64(key.blob)); }

std::string AuthorizedKey::Line() const {
  std::string line = key.type + " " + key.blob;
  if (!comment.empty()) line += " " + comment;
  return line;
}

Result<PublicKey> PublicKeyOf(ssh_key key) {
  char* blob = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &blob) != SSH_OK) return Error("cannot export the key");
  PublicKey result{ssh_key_type_to_char(ssh_key_type(key)), blob};
  ssh_string_free_char(blob);
  return result;
}

Result<AuthorizedKey> ParseAuthorizedKey(std::string_view line) {
  for (char c : line) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
      return Error("the line holds control characters");
    }
  }
  std::vector<std::string_view> fields = splitFields(line);
  if (fields.empty()) return Error("the line is empty");
  if (typeNamed(fields[0]) == SSH_KEYTYPE_UNKNOWN) {
    for (size_t i = 1; i < fields.size(); ++i) {
      if (typeNamed(fields[i]) != SSH_KEYTYPE_UNKNOWN) return Error("authorized_keys options are not accepted");
    }
  }
  if (std::optional<std::string> refusal = typeRefusal(fields[0])) return Error(*refusal);
  if (fields.size() < 2) return Error("the key's data is missing");

  std::string type(fields[0]);
  std::string blob(fields[1]);
  ssh_key parsed = nullptr;
  if (ssh_pki_import_pubkey_base64(blob.c_str(), typeNamed(type), &parsed) != SSH_OK) {
    return Error(Sprintf("the key's data is not a %s key", type));
  }
  KeyPtr key(parsed, &ssh_key_free);
  Result<PublicKey> canonical = PublicKeyOf(key.get());
  if (!canonical.Ok()) return canonical.Error();
  // libssh ignores what follows a key inside its data; the line must hold the key and no more.
  if (canonical.Value().blob != blob) return Error(Sprintf("the key's data is not a %s key", type));
  Result<int> bits = checkedBits(type, decodeBase64(blob));
  if (!bits.Ok()) return bits.Error();
  Result<std::string> fingerprint = fingerprintOf(key.get());
  if (!fingerprint.Ok()) return fingerprint.Error();
  return AuthorizedKey{PublicKey{type, blob}, std::string(commentAfter(line, fields[1])), fingerprint.Value(), bits.Value()};
}

}  // namespace corvane::ssh
