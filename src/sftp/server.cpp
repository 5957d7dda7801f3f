#include "sftp/server.h"

#include <cstdint>

namespace corvane::sftp {

// Placeholder session: reads the stream to its end without answering.
class Session {
 public:
  explicit Session(Stream& stream) : stream_(stream) {}
  Error Serve() {
    uint8_t buf[4096];
    for (;;) {
      Result<size_t> n = stream_.Read(buf);
      if (!n.ok()) return n.error();
      if (n.value() == 0) return EndOfStream();
    }
  }

 private:
  Stream& stream_;
};

const Error& EndOfStream() {
  static const Error kEndOfStream("EOF");
  return kEndOfStream;
}

ServerOption RootDirectory(std::string root) {
  return [root = std::move(root)](ServerSettings& s) {
    s.root = root;
    return Error();
  };
}

ServerOption WithDebug(DebugWriter writer) {
  return [writer = std::move(writer)](ServerSettings& s) {
    s.debug = writer;
    return Error();
  };
}

Server::Server(std::unique_ptr<Session> session) : session_(std::move(session)) {}
Server::~Server() = default;
Error Server::Serve() { return session_->Serve(); }

Result<std::unique_ptr<Server>> NewServer(Stream& stream, std::vector<ServerOption> options) {
  ServerSettings settings;
  for (auto& option : options) {
    if (Error err = option(settings)) return err;
  }
  return std::unique_ptr<Server>(new Server(std::make_unique<Session>(stream)));
}

}  // namespace corvane::sftp
