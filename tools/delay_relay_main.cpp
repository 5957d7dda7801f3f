// delay-relay [--held-mib N] LISTEN_PORT TARGET_PORT RTT_MS: relays connections from
// 127.0.0.1:LISTEN_PORT to 127.0.0.1:TARGET_PORT, each direction held for half of RTT_MS (a
// decimal number of milliseconds), as over a link of that round trip. LISTEN_PORT 0 takes a free
// port. Once listening it prints "listening on 127.0.0.1:PORT"; SIGTERM or SIGINT ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/delay_relay.h"

namespace {

int usage(const char* self) {
  std::fprintf(stderr, "usage: %s [--held-mib N] LISTEN_PORT TARGET_PORT RTT_MS\n", self);
  return 2;
}

// A port number, or -1.
long parsePort(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return (*text != '\0' && *end == '\0' && value >= 0 && value <= 65535) ? value : -1;
}

}  // namespace

int main(int argc, char** argv) {
  corvane::tools::DelayRelayOptions options;
  int arg = 1;
  if (arg + 1 < argc && std::string(argv[arg]) == "--held-mib") {
    const long mib = std::strtol(argv[arg + 1], nullptr, 10);
    if (mib <= 0 || mib > 4096) return usage(argv[0]);
    options.heldLimit = static_cast<size_t>(mib) << 20;
    arg += 2;
  }
  if (argc - arg != 3) return usage(argv[0]);
  const long listenPort = parsePort(argv[arg]);
  const long targetPort = parsePort(argv[arg + 1]);
  char* end = nullptr;
  const double rttMs = std::strtod(argv[arg + 2], &end);
  if (listenPort < 0 || targetPort <= 0 || *end != '\0' || !(rttMs >= 0 && rttMs <= 60'000)) return usage(argv[0]);
  options.targetPort = static_cast<int>(targetPort);
  options.oneWay = std::chrono::microseconds(static_cast<int64_t>(rttMs * 500));

  // The signals that end it arrive as a readable descriptor.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  const int stopFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);

  const int listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(listenPort));
  socklen_t length = sizeof address;
  if (stopFd < 0 || listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listenFd, 64) != 0 || getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("delay-relay: listen");
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", ntohs(address.sin_port));
  std::fflush(stdout);

  corvane::Error err = corvane::tools::RunDelayRelay(listenFd, stopFd, options);
  if (err) {
    std::fprintf(stderr, "delay-relay: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
