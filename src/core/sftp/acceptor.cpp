// The accept loop.
#include "core/sftp/acceptor.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace corvane::core::sftp {

// Closed is asked only after a failed accept, so closing the listener is the loop's one way out.
void AcceptUntilClosed(Listener& listener, const std::function<void(int fd)>& take, logging::Logger& logger) {
  constexpr auto kFirstPause = std::chrono::milliseconds(5);
  auto pause = kFirstPause;
  while (true) {
    Result<int> fd = listener.Accept();
    if (!fd.Ok()) {
      if (listener.Closed()) return;
      logger.Debugf("连接：SFTP 服务失败，错误：%s", fd.Error());
      std::this_thread::sleep_for(pause);
      // Failures in a row wait 5, 10, 20 and so on to 640, then 1000 ms.
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
      continue;
    }
    pause = kFirstPause;
    take(fd.Value());
  }
}

}  // namespace corvane::core::sftp
