/*
 * Tells terminals from other writers by asking the descriptor for its terminal attributes.
 */
#include "pio/terminal/terminal.h"

#include <sys/ioctl.h>

namespace corvane::pio::terminal {

bool IsTerminal(const Writer& w) {
  int fd = w.Fd();
  if (fd < 0) return false;
  Termios attributes{};
  return ::ioctl(fd, TCGETS, &attributes) == 0;
}

}  // namespace corvane::pio::terminal
