// sftp-stdio-server [ROOT]: serves one SFTP session on standard input and output, confined to
// ROOT when given, so that the OpenSSH client can drive the server without SSH:
//   sftp -D "sftp-stdio-server /tmp/root"
// Diagnostic lines go to standard error.
#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sftp/fd_stream.h"
#include "sftp/server.h"

namespace {

// Room in the kernel for the replies a pipelining client has in flight (64 DATA replies of
// 32 KiB), so that the server does not stall on every write while the client catches up.
void EnlargeOutputBuffer(int fd) {
  int size = 4 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) fcntl(fd, F_SETPIPE_SZ, 1 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<corvane::sftp::ServerOption> options;
  // [--account NAME] [--max-read-length N] [ROOT]
  int arg = 1;
  for (; arg + 1 < argc && argv[arg][0] == '-'; arg += 2) {
    const std::string flag = argv[arg];
    if (flag == "--account") {
      options.push_back(corvane::sftp::WithAccount(argv[arg + 1]));
    } else if (flag == "--max-read-length") {
      options.push_back(corvane::sftp::WithMaxReadLength(static_cast<uint32_t>(std::strtoul(argv[arg + 1], nullptr, 10))));
    } else {
      break;
    }
  }
  if (argc - arg > 1 || (arg < argc && argv[arg][0] == '-')) {
    std::fprintf(stderr, "usage: %s [--account NAME] [--max-read-length N] [ROOT]\n", argv[0]);
    return 2;
  }
  // A client that goes away must end the session through a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // Reply and data buffers are allocated in one thread and freed in another; glibc would
  // otherwise hand each freed one back to the kernel and fault it in again for the next.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  EnlargeOutputBuffer(STDOUT_FILENO);

  corvane::sftp::FdStream stream(STDIN_FILENO, STDOUT_FILENO, false);
  if (arg < argc) options.push_back(corvane::sftp::RootDirectory(argv[arg]));
  options.push_back(corvane::sftp::WithDebug([](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }));
  auto server = corvane::sftp::NewServer(stream, std::move(options));
  if (!server.Ok()) {
    std::fprintf(stderr, "sftp-stdio-server: %s\n", server.Error().Message().c_str());
    return 1;
  }
  corvane::Error err = server.Value()->Serve();
  if (err.Is(corvane::sftp::EndOfStream())) return 0;
  std::fprintf(stderr, "sftp-stdio-server: %s\n", err.Message().c_str());
  return 1;
}
