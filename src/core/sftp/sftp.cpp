#include "core/sftp/sftp.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/ledger/ledger.h"
#include "core/sftp/auth.h"
#include "core/sftp/server.h"
#include "formatter/util/format.h"
#include "formatter/util/path.h"
#include "ssh/errors.h"
#include "system/file/file.h"

namespace corvane::core::sftp {

using formatter::util::Sprintf;

namespace {

std::string workingPath() {
  Result<std::string> path = formatter::util::GetCurrentPath();
  return path.ok() ? path.value() : "";
}

// Accept failures that pass: the process or the system is out of descriptors or memory.
bool transient(const Error& err) {
  int code = err.Code();
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

class application final : public Application {
 public:
  explicit application(Config config) : config_(std::move(config)), events_(events::New()), logger_(logging::Default()) {
    if (config_.Debug) logger_.SetLevel("debug");
    logger_.SetTimeFormat(config_.TimeFormat);
    logger_.Debugf("初始化：SFTP 服务");
  }

  ssh::ServerConfig BasicServerConfig() override {
    auto ctx = std::make_shared<AuthContext>(AuthContext{&config_, ledger::Folder(workingPath()), events_, &logger_});
    ssh::ServerConfig server;
    server.passwordCallback = [ctx](const ssh::ConnMetadata& meta, std::string_view password) {
      return CheckPassword(*ctx, meta, password);
    };
    server.maxAuthTries = static_cast<int>(std::clamp<int64_t>(config_.MaxAuthTries, -1, INT32_MAX));
    server.hostKey = signer_;
    return server;
  }

  void CloseListen() override {
    if (!listener_) return;
    if (Error err = listener_->Close()) {
      logger_.Debugf("关闭：SFTP 端口失败，错误：%s", err);
    } else {
      logger_.Debugf("关闭：SFTP 端口成功");
    }
  }

  std::shared_ptr<events::Application> Events() override { return events_; }
  Config GetConfig() const override { return config_; }
  logging::Logger& Logger() override { return logger_; }

  std::shared_ptr<const ssh::Signer> InitSigner() override {
    std::string path = workingPath() + config_.KeyPath;
    Result<std::string> pem = system::file::ReadAll(path);
    if (!pem.ok()) logger_.Fatalf("读取：SFTP 秘钥失败，错误：%s", pem.error());
    auto signer = ssh::ParsePrivateKey(pem.value());
    if (!signer.ok()) logger_.Fatalf("解析：SFTP 秘钥失败，错误：%s", signer.error());
    signer_ = signer.value();
    logger_.Debugf("初始化：SFTP 秘钥");
    return signer_;
  }

  Listener& InitListen() override {
    auto listener = Listen(Sprintf("%s:%d", config_.Host, config_.Port));
    if (!listener.ok()) logger_.Fatalf("监听：SFTP 端口失败，错误：%s", listener.error());
    listener_ = std::move(listener.value());
    logger_.Debugf("初始化：SFTP 端口");
    return *listener_;
  }

  void Run() override {
    auto pause = std::chrono::milliseconds(5);
    while (true) {
      Result<int> fd = listener_->Accept();
      if (!fd.ok()) {
        logger_.Debugf("连接：SFTP 服务失败，错误：%s", fd.error());
        // Running out of descriptors or memory passes as connections end: wait and go on,
        // rather than never accepting again.
        if (!transient(fd.error())) return;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
        continue;
      }
      pause = std::chrono::milliseconds(5);
      try {
        std::thread([this, conn = fd.value()] { serveConn(conn); }).detach();
      } catch (const std::system_error& e) {
        close(fd.value());
        logger_.Debugf("连接：SFTP 服务失败，错误：%s", Error::FromErrno(e.code().value()));
        std::this_thread::sleep_for(pause);
      }
    }
  }

 private:
  // One connection's task: handshake and login, serving its channels, then the logout record
  // when the client closed the connection, or the close record for any other end.
  void serveConn(int fd) {
    auto server = sshServer::sshServerFromConn(fd, BasicServerConfig());
    if (!server.ok()) {
      logger_.Debugf("连接：SFTP SSH失败，错误：%s", server.error());
      return;
    }
    Error err = server.value()->Wait();
    if (!err.Is(ssh::EndOfStream())) {
      logger_.Infof("已关闭：SFTP 服务，错误：%s", err);
      return;
    }
    const ssh::Permissions& permissions = server.value()->GetPermissions();
    auto extension = [&](const char* key) {
      auto it = permissions.extensions.find(key);
      return it == permissions.extensions.end() ? std::string() : it->second;
    };
    std::string message = Sprintf("已登出：SFTP 成功，用户名：%s，目录：%s，客户端：%s", extension("name"),
                                  extension("root"), server.value()->RemoteAddr());
    events_->CallEvent("onClientLogout", events::Callback{message, ExtensionsParam(permissions)});
    logger_.Info(message);
  }

  const Config config_;
  std::unique_ptr<Listener> listener_;
  std::shared_ptr<const ssh::Signer> signer_;
  std::shared_ptr<events::Application> events_;
  logging::Logger& logger_;
};

// Reply packets are made by the SFTP workers and freed in batches by the connection thread once
// written. With glibc's default trim threshold (128 KiB) those frees shrink the workers' heaps
// again and again, and every shrink (madvise) costs a TLB shootdown across all threads; a
// threshold above the batches keeps the memory for the next replies.
void tuneAllocator() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
  });
}

}  // namespace

std::shared_ptr<Application> New(std::vector<Config> configs) {
  tuneAllocator();
  return std::make_shared<application>(configs.empty() ? Config{} : std::move(configs.front()));
}

std::shared_ptr<Application> New(const Config& config) { return New(std::vector<Config>{config}); }

}  // namespace corvane::core::sftp
