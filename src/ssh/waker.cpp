#include "ssh/waker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace corvane::ssh {

Result<std::shared_ptr<Waker>> Waker::New() {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return Error::Wrap(Error::FromErrno(errno), "eventfd");
  return std::make_shared<Waker>(fd);
}

Waker::~Waker() { close(fd_); }

void Waker::Wake() {
  uint64_t one = 1;
  // Only a full counter (never reached) can make this fail, and then a wake-up is pending anyway.
  [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof(one));
}

void Waker::Stop() {
  stopped_.store(true, std::memory_order_release);
  Wake();
}

void Waker::Drain() {
  uint64_t count;
  [[maybe_unused]] ssize_t n = read(fd_, &count, sizeof(count));
}

}  // namespace corvane::ssh
