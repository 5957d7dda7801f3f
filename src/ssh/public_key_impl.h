#pragma once

#include <libssh/libssh.h>

#include "base/result.h"
#include "ssh/authorized_key.h"

namespace corvane::ssh {

// A libssh public key in our terms: its type name and its blob in canonical base64.
Result<PublicKey> PublicKeyOf(ssh_key key);

}  // namespace corvane::ssh
