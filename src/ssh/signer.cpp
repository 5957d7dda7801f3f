/*
 * Turns private key text into a Signer whose libssh bind object holds the key. ParsePrivateKey
 * imports the text while a LogCapture collects libssh's explanation, words a failed import through
 * parseError, refuses DSA and public-only keys, and hands what is left to a fresh bind object.
 * AcceptInto later uses that object, under its lock, for each accepted connection.
 */
#include "ssh/signer.h"

#include <libssh/callbacks.h>

#include <string>

#include "ssh/signer_impl.h"

namespace corvane::ssh {
namespace {

// Asked when the key is encrypted: no passphrase is ever given, and the question is noted.
int refusePassphrase(const char*, char*, size_t, int, int, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return -1;
}

// libssh reports why a key does not parse only through its logging, which is per thread.
struct LogCapture {
  LogCapture() {
    previousLevel = ssh_get_log_level();
    previousCallback = ssh_get_log_callback();
    previousUserdata = ssh_get_log_userdata();
    ssh_set_log_level(SSH_LOG_WARN);
    ssh_set_log_userdata(this);
    ssh_set_log_callback(&LogCapture::record);
  }
  ~LogCapture() {
    // Puts back the logging that was set before, since the callback's userdata points at this
    // object, which is about to go.
    ssh_set_log_callback(previousCallback);
    ssh_set_log_userdata(previousUserdata);
    ssh_set_log_level(previousLevel);
  }
  static void record(int, const char*, const char* message, void* userdata) {
    auto* self = static_cast<LogCapture*>(userdata);
    // Keeps the first message that is not empty; later ones are dropped.
    if (self->last.empty()) self->last = message;
  }

  std::string last;
  int previousLevel;
  ssh_logging_callback previousCallback;
  void* previousUserdata;
};

Error parseError(std::string_view pem, bool askedPassphrase, const std::string& detail) {
  // Checked first: an encrypted PEM key has a BEGIN line too, so it would otherwise be reported as
  // malformed.
  if (askedPassphrase) return Error("ssh: this private key is passphrase protected");
  if (pem.find("-----BEGIN ") == std::string_view::npos) return Error("ssh: no key found");
  std::string message = "ssh: unsupported or malformed private key";
  if (!detail.empty()) message += " (" + detail + ")";
  return Error(message);
}

}  // namespace

Signer::Impl::~Impl() {
  if (bind != nullptr) ssh_bind_free(bind);
}

int Signer::Impl::AcceptInto(ssh_session session, int fd) const {
  std::lock_guard lock(mu);
  return ssh_bind_accept_fd(bind, session, fd);
}

Signer::Signer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Signer::~Signer() = default;
const std::string& Signer::Type() const { return impl_->type; }

Result<std::shared_ptr<const Signer>> ParsePrivateKey(std::string_view pem) {
  // libssh takes a NUL-terminated string, which a string_view does not promise.
  std::string text(pem);
  ssh_key key = nullptr;
  bool askedPassphrase = false;
  int rc;
  std::string detail;
  {
    // The block ends the capture right after the import, once detail holds its own copy of the
    // message.
    LogCapture log;
    rc = ssh_pki_import_privkey_base64(text.c_str(), nullptr, refusePassphrase, &askedPassphrase, &key);
    detail = log.last;
  }
  if (rc != SSH_OK || key == nullptr) return parseError(pem, askedPassphrase, detail);

  // Until the bind object takes the key, each early return has to free it by hand.
  if (ssh_key_type(key) == SSH_KEYTYPE_DSS) {
    ssh_key_free(key);
    return Error("ssh: DSA host keys are not supported by this server's SSH transport; use an RSA, ECDSA or Ed25519 key");
  }
  if (ssh_key_is_private(key) != 1) {
    ssh_key_free(key);
    return Error("ssh: the key file holds no private key");
  }

  auto impl = std::make_unique<Signer::Impl>();
  impl->type = ssh_key_type_to_char(ssh_key_type(key));
  impl->bind = ssh_bind_new();
  if (impl->bind == nullptr) {
    ssh_key_free(key);
    return Error("ssh: out of memory");
  }
  // The system's libssh server configuration must not change what this server offers.
  bool processConfig = false;
  ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &processConfig);
  // The bind object takes the key over, also when it refuses it.
  if (ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
    // Returning destroys impl, whose destructor frees the bind object.
    return Error("ssh: unsupported host key type " + impl->type);
  }
  return std::shared_ptr<const Signer>(std::make_shared<Signer>(std::move(impl)));
}

}  // namespace corvane::ssh
