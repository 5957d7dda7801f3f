#pragma once

#include <unistd.h>

#include <utility>

namespace corvane::system::file {

// A descriptor of this module's own, closed when the object goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now and gives the close's result, for a write whose errors the close may report.
  int Close() { return ::close(std::exchange(fd, -1)); }
};

}  // namespace corvane::system::file
