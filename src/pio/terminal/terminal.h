#pragma once

#include <termios.h>

#include "pio/io.h"

namespace corvane::pio::terminal {

// The terminal attributes that the TCGETS request fills in; only the request's success is
// of interest.
using Termios = struct ::termios;

// True when w is an open operating-system file on which the TCGETS request succeeds.
bool IsTerminal(const Writer& w);

}  // namespace corvane::pio::terminal
