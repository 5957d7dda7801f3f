#pragma once

#include <functional>

#include "core/sftp/listener.h"
#include "logging/logger.h"

namespace corvane::core::sftp {

// The accept loop: hands each accepted socket to take, which then owns it, until the listener
// is closed. A failed accept (out of descriptors or memory, which passes as connections end, or
// anything else that may pass) is logged at debug level and tried again after a pause that
// grows to a second, so that the server never stays up and deaf.
void AcceptUntilClosed(Listener& listener, const std::function<void(int fd)>& take, logging::Logger& logger);

}  // namespace corvane::core::sftp
