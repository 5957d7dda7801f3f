#pragma once

#include "base/error.h"

namespace corvane::ssh {

// The error a connection ends with when the peer closed its byte stream without a disconnect
// message. Recognise it with err.Is(EndOfStream()); its text is "EOF".
const Error& EndOfStream();

}  // namespace corvane::ssh
