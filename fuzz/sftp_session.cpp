// A whole SFTP session: INIT, then the input's bytes as the client's stream, served for real by
// the file server confined to a scratch root that is made anew for every input. Its first byte
// sets how many bytes each read of the stream returns, so that packets arrive whole, split or
// several at once, and whether the session may rest: then the bytes arrive one chunk at a time,
// and the session is driven as a connection drives it, with ServeAvailable while it rests and
// Serve when that would wait. Checked after each session:
//   - every request the server takes gets exactly one reply, in request order; an unknown
//     extended request is answered at once with code 8; after a packet that cannot be decoded
//     (or framed) nothing more is answered;
//   - a READ that follows a WRITE of its bytes on the same handle, with only READs and WRITEs
//     of other bytes of that handle between them, sees the bytes written;
//   - nothing outside the root changed: a sentinel tree beside it stays as it was.
// Files are capped at 64 MiB (a write past that fails with EFBIG, as on a full disk): a WRITE
// near the end of the offset range and a copy-data of the whole file would otherwise fill the
// disk with the zeros of its hole.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "sftp/protocol.h"
#include "sftp/request.h"
#include "sftp/server.h"
#include "sftp/wire.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::sftp;

namespace {

fs::path base, root, sentinel;

// The client's side as a stream: reads hand out the input in chunks; replies are collected.
// A stream that lets its session rest has only what has arrived to read without waiting; a
// read that would wait makes the next chunk arrive.
class MemoryStream final : public Stream {
 public:
  MemoryStream(std::vector<uint8_t> input, size_t chunk, bool rests)
      : input_(std::move(input)), chunk_(chunk), rests_(rests), arrived_(rests ? 0 : input_.size()) {}

  Result<size_t> Read(std::span<uint8_t> out) override {
    if (closed_) return Error("closed");
    if (at_ == arrived_) Arrive();
    size_t n = std::min({out.size(), chunk_, arrived_ - at_});
    std::copy_n(input_.begin() + static_cast<ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    return n;
  }
  Result<size_t> ReadAvailable(std::span<uint8_t> out) override {
    if (!rests_) return Stream::ReadAvailable(out);
    if (closed_ || at_ == input_.size()) return Error("ended");
    size_t n = std::min(out.size(), arrived_ - at_);
    std::copy_n(input_.begin() + static_cast<ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    return n;
  }
  bool WaitReadable(std::chrono::milliseconds) override { return !rests_ || at_ < arrived_ || at_ == input_.size(); }
  // The next chunk arrives; false when all of the input had arrived.
  bool Arrive() {
    if (arrived_ == input_.size()) return false;
    arrived_ = std::min(input_.size(), arrived_ + chunk_);
    return true;
  }
  Error WritePacket(Packet&& packet) override {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(packet));
    return Error();
  }
  Error Close() override {
    closed_ = true;
    return Error();
  }
  const std::vector<Packet>& Replies() const { return replies_; }

 private:
  std::vector<uint8_t> input_;
  size_t chunk_;
  bool rests_;
  size_t arrived_, at_ = 0;
  bool closed_ = false;
  std::mutex mu_;
  std::vector<Packet> replies_;
};

std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string what = std::to_string(static_cast<int>(e.symlink_status().permissions()));
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      what += ":" + std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    out[e.path().string()] = what;
  }
  return out;
}

std::map<std::string, std::string> sentinelBefore;

// What a session changed outside the root, for the report of a failed check: an input may
// change it through work that outlives the session, so the input alone may not show it again.
// Written to a file beside the session's folder too, as libFuzzer runs with the target's
// standard error closed (-close_fd_mask).
void reportChanges(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
  std::ofstream log(base.parent_path() / "sentinel-changes.log", std::ios::app);
  auto say = [&](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    log << line << "\n";
  };
  for (const auto& [path, what] : before) {
    auto it = after.find(path);
    if (it == after.end()) {
      say("outside the root, gone: " + path);
    } else if (it->second != what) {
      say("outside the root, changed: " + path + " (" + what + " -> " + it->second + ")");
    }
  }
  for (const auto& [path, what] : after) {
    if (!before.contains(path)) say("outside the root, new: " + path + " (" + what + ")");
  }
}

void makeTree(const fs::path& dir) {
  fs::create_directories(dir / "d");
  std::ofstream(dir / "a") << "contents of a";
  std::ofstream(dir / "d" / "b") << "contents of b";
}

// What the server must answer, from the client's bytes: the id of each request it takes in
// order (nothing for INIT, whose VERSION carries none) and the ids answered at once with code 8.
struct Expected {
  std::vector<std::pair<uint8_t, uint32_t>> ordered;  // reply kind (VERSION or other) and id
  std::vector<Request> requests;                      // beside ordered: each request taken
  std::multiset<uint32_t> unsupported;
};

Expected expectedReplies(const std::vector<uint8_t>& stream) {
  Expected e;
  size_t at = 0;
  while (stream.size() - at >= 4) {
    const uint32_t length = GetU32(stream.data() + at);
    if (length == 0 || length > kMaxPacketLength || stream.size() - at - 4 < length) break;
    const uint8_t type = stream[at + 4];
    std::span<const uint8_t> body(stream.data() + at + 5, length - 1);
    at += 4 + length;
    Request req;
    Error err = DecodeRequest(type, PacketBody{body, nullptr}, req);
    if (err) {
      if (!err.Is(ErrUnknownExtendedPacket())) break;
      e.unsupported.insert(req.id);
      continue;
    }
    e.ordered.emplace_back(type == kFxpInit ? kFxpVersion : 0, req.id);
    e.requests.push_back(std::move(req));
  }
  return e;
}

bool StatusOk(const Packet& reply) {
  std::optional<ReplyHeader> header = ReadReplyHeader(reply);
  uint32_t code;
  return header && header->type == kFxpStatus && WireReader(header->rest).U32(code) && code == kFxOk;
}

// The ordering rule, on the requests taken and their replies (index for index): a READ answered
// with data, whose bytes an earlier WRITE on its handle wrote and answered OK, sees those bytes
// when nothing but READs and WRITEs of other bytes of the handle came between. A handle opened
// to append writes elsewhere than its WRITEs say, so its reads are not checked.
void CheckReadsSeeEarlierWrites(const std::vector<Request>& requests, const std::vector<const Packet*>& replies) {
  std::set<std::string> appending;
  for (size_t r = 0; r < requests.size(); ++r) {
    const Request& read = requests[r];
    const std::optional<ReplyHeader> reply = ReadReplyHeader(*replies[r]);
    std::string handle;
    if (read.type == kFxpOpen && (read.pflags & kOpenAppend) && reply && reply->type == kFxpHandle &&
        WireReader(reply->rest).String(handle)) {
      appending.insert(handle);
    }
    if (read.type != kFxpRead || !reply || reply->type != kFxpData || reply->rest.size() < 4 ||
        appending.contains(read.handle)) {
      continue;
    }
    const std::span<const uint8_t> data = reply->rest.subspan(4);  // after the data's length
    const uint64_t begin = read.offset, end = read.offset + data.size();
    for (size_t w = r; w-- > 0;) {
      const Request& earlier = requests[w];
      if (earlier.type == kFxpRead) continue;
      if (earlier.type != kFxpWrite || earlier.handle != read.handle) break;
      const uint64_t wBegin = earlier.offset, wEnd = earlier.offset + earlier.Data().size();
      if (wEnd <= begin || end <= wBegin) continue;  // other bytes
      if (wBegin <= begin && end <= wEnd && StatusOk(*replies[w])) {
        FUZZ_CHECK(std::equal(data.begin(), data.end(), earlier.Data().begin() + static_cast<ptrdiff_t>(begin - wBegin)));
      }
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // A merge's outer process runs no input: it leaves the folder and its lock to the inner one.
  for (int i = 1; i < *argc; ++i) {
    if (std::string_view((*argv)[i]) == "-merge=1") return 0;
  }
  // A fixed place, so that the seeds recorded from real clients name paths inside the root
  // (one run of this target at a time).
  base = "/tmp/corvane-fuzz/session";
  // Two runs at once (a libFuzzer run and the replay in a test suite) would remake each
  // other's folder between a session and its checks: the second waits for the first.
  fs::create_directories(base.parent_path());
  const int lock = open((base.parent_path() / "session.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) std::abort();  // held until the process ends
  const rlimit fileSize{64 << 20, 64 << 20};
  if (setrlimit(RLIMIT_FSIZE, &fileSize) != 0) std::abort();
  fs::remove_all(base);
  fs::create_directories(base);
  root = base / "root";
  sentinel = base / "sentinel";
  makeTree(sentinel);
  fs::create_directory_symlink(sentinel, sentinel / "loop");
  sentinelBefore = snapshot(sentinel);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Ignored here rather than once: libFuzzer installs its own handler, which ends the run.
  std::signal(SIGXFSZ, SIG_IGN);
  fs::remove_all(root);
  makeTree(root);

  // INIT first, then the client's bytes.
  std::vector<uint8_t> stream = {0, 0, 0, 5, kFxpInit, 0, 0, 0, 3};
  stream.insert(stream.end(), data + 1, data + size);
  const size_t chunk = 1 + static_cast<size_t>(data[0] & 0x7f) * 263;
  MemoryStream memory(stream, chunk, (data[0] & 0x80) != 0);
  auto server = NewServer(memory, {RootDirectory(root.string())});
  FUZZ_CHECK(server.Ok());
  // A resting session goes on with ServeAvailable once more has arrived, and in Serve when that
  // would wait; once everything has arrived, Serve reads the end of the stream.
  Error err = server.Value()->Serve();
  while (err.Is(Resting()) || err.Is(WouldWait())) {
    err = err.Is(Resting()) && memory.Arrive() ? server.Value()->ServeAvailable() : server.Value()->Serve();
  }

  Expected expected = expectedReplies(stream);
  std::vector<const Packet*> answers;  // the reply of each request taken, in order
  size_t next = 0;
  for (const Packet& reply : memory.Replies()) {
    FUZZ_CHECK(reply.size() >= 5 && GetU32(reply.data()) == reply.size() - 4);
    const std::optional<ReplyHeader> header = ReadReplyHeader(reply);
    FUZZ_CHECK(header.has_value());
    if (header->type == kFxpVersion) {
      FUZZ_CHECK(next < expected.ordered.size() && expected.ordered[next].first == kFxpVersion);
      answers.push_back(&reply);
      ++next;
      continue;
    }
    const uint32_t id = header->id;
    uint32_t code;
    if (header->type == kFxpStatus && WireReader(header->rest).U32(code) && code == kFxOpUnsupported) {
      auto it = expected.unsupported.find(id);
      if (it != expected.unsupported.end()) {
        expected.unsupported.erase(it);
        continue;
      }
    }
    FUZZ_CHECK(next < expected.ordered.size() && expected.ordered[next].first == 0 &&
               expected.ordered[next].second == id);
    answers.push_back(&reply);
    ++next;
  }
  FUZZ_CHECK(next == expected.ordered.size());
  FUZZ_CHECK(expected.unsupported.empty());
  CheckReadsSeeEarlierWrites(expected.requests, answers);

  const std::map<std::string, std::string> sentinelAfter = snapshot(sentinel);
  if (sentinelAfter != sentinelBefore) reportChanges(sentinelBefore, sentinelAfter);
  FUZZ_CHECK(sentinelAfter == sentinelBefore);
  std::map<std::string, std::string> beside;  // root and sentinel, nothing made beside them
  for (const auto& e : fs::directory_iterator(base)) {
    if (e.path() != root && e.path() != sentinel) beside[e.path().string()] = "";
  }
  if (!beside.empty()) reportChanges({}, beside);
  FUZZ_CHECK(beside.empty());
  return 0;
}
