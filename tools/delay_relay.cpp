#include "tools/delay_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <vector>

namespace corvane::tools {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadSize = 256 * 1024;

struct Chunk {
  Clock::time_point due;
  std::vector<uint8_t> bytes;
  size_t sent = 0;
};

// One direction of a connection: what was read from `from` waits here until its time, then goes
// to `to`. The end of stream waits its time too.
struct Flow {
  int from = -1;
  int to = -1;
  std::deque<Chunk> held;
  size_t heldBytes = 0;
  std::optional<Clock::time_point> endDue;  // end of stream read from `from`
  bool endSent = false;
  bool blocked = false;  // `to` took less than was offered: wait until it is writable
  // `from` was shut both ways: epoll would report it at every wait, so it is out of the epoll
  // set, and read (which no longer waits) at every turn while there is room.
  bool fromHungUp = false;

  bool Full(size_t limit) const { return heldBytes >= limit; }
  bool Reading(size_t limit) const { return !endDue && !Full(limit); }
  bool ReadWithoutWaiting(size_t limit) const { return fromHungUp && Reading(limit); }
  // When something is due to go out and `to` may take it; nothing when there is nothing to do.
  std::optional<Clock::time_point> NextDue() const {
    if (blocked || endSent) return std::nullopt;
    if (!held.empty()) return held.front().due;
    return endDue;
  }
};

// An accepted connection and the one made for it to the target.
struct Pair {
  int accepted = -1;
  int target = -1;
  Flow up;    // accepted -> target
  Flow down;  // target -> accepted
  bool broken = false;
  // epoll registration of each descriptor, to change it only when it changes.
  uint32_t acceptedEvents = 0;
  uint32_t targetEvents = 0;

  bool Done() const { return broken || (up.endSent && down.endSent); }
};

// Tags in the epoll data: the listener, the stop descriptor and the timer use these; a
// connection's descriptors carry the address of their Pair with the low bit telling which.
constexpr uint64_t kListenTag = 1;
constexpr uint64_t kStopTag = 3;
constexpr uint64_t kTimerTag = 5;

uint64_t tagOf(Pair* pair, bool target) { return reinterpret_cast<uint64_t>(pair) | (target ? 2 : 0); }

class Relay {
 public:
  Relay(int listenFd, int stopFd, const DelayRelayOptions& options)
      : listenFd_(listenFd), stopFd_(stopFd), options_(options) {}
  ~Relay() {
    for (Pair& pair : pairs_) closePair(pair);
    if (timerFd_ >= 0) close(timerFd_);
    if (epollFd_ >= 0) close(epollFd_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  Error Run();

 private:
  Error addFd(int fd, uint64_t tag, uint32_t events);
  void accept();
  void readFrom(Pair& pair, Flow& flow);
  void deliver(Pair& pair, Flow& flow, Clock::time_point now);
  void watch(Pair& pair);
  void armTimer();
  void closePair(Pair& pair);

  int listenFd_;
  int stopFd_;
  DelayRelayOptions options_;
  int epollFd_ = -1;
  int timerFd_ = -1;
  std::optional<Clock::time_point> armed_;  // what the timer is set to
  std::list<Pair> pairs_;  // stable addresses: epoll refers to them
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kReadSize);
};

Error Relay::addFd(int fd, uint64_t tag, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag;
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) return Error::FromErrno(errno, "epoll_ctl", "");
  return Error();
}

Error Relay::Run() {
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) return Error::FromErrno(errno, "epoll_create1", "");
  timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timerFd_ < 0) return Error::FromErrno(errno, "timerfd_create", "");
  for (auto [fd, tag] : {std::pair{listenFd_, kListenTag}, {stopFd_, kStopTag}, {timerFd_, kTimerTag}}) {
    if (Error err = addFd(fd, tag, EPOLLIN)) return err;
  }
  std::vector<epoll_event> events(64);
  while (true) {
    bool more = false;  // a hung-up side has more to read
    for (Pair& pair : pairs_) {
      for (Flow* flow : {&pair.up, &pair.down}) {
        if (!pair.broken && flow->ReadWithoutWaiting(options_.heldLimit)) readFrom(pair, *flow);
        more = more || flow->ReadWithoutWaiting(options_.heldLimit);
      }
    }
    const Clock::time_point now = Clock::now();
    for (auto it = pairs_.begin(); it != pairs_.end();) {
      deliver(*it, it->up, now);
      deliver(*it, it->down, now);
      if (it->Done()) {
        closePair(*it);
        it = pairs_.erase(it);
        continue;
      }
      watch(*it);
      ++it;
    }
    armTimer();
    const int n = epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), more ? 0 : -1);
    if (n < 0 && errno != EINTR) return Error::FromErrno(errno, "epoll_wait", "");
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      const uint32_t what = events[i].events;
      if (tag == kStopTag) return Error();
      if (tag == kListenTag) {
        accept();
        continue;
      }
      if (tag == kTimerTag) {
        uint64_t expirations;
        [[maybe_unused]] ssize_t r = read(timerFd_, &expirations, sizeof expirations);
        continue;
      }
      Pair& pair = *reinterpret_cast<Pair*>(tag & ~uint64_t{3});
      const bool target = (tag & 2) != 0;
      Flow& outOf = target ? pair.down : pair.up;
      Flow& into = target ? pair.up : pair.down;
      if ((what & EPOLLERR) != 0) pair.broken = true;
      // A hung-up side takes no more writes: the next one fails and ends the pair.
      if ((what & (EPOLLOUT | EPOLLHUP)) != 0) into.blocked = false;
      if ((what & EPOLLHUP) != 0 && !outOf.fromHungUp) {
        outOf.fromHungUp = true;
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, outOf.from, nullptr);
      }
      if ((what & (EPOLLIN | EPOLLHUP)) != 0 && !pair.broken && outOf.Reading(options_.heldLimit)) {
        readFrom(pair, outOf);
      }
    }
  }
}

void Relay::accept() {
  const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;  // the client gave up meanwhile, or descriptors ran out: try the next one
  const int target = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(options_.targetPort));
  // A connect on loopback completes at once, or fails at once.
  if (target < 0 || connect(target, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (target >= 0) close(target);
    close(fd);
    return;
  }
  const int one = 1;
  for (int s : {fd, target}) {
    // Bytes go out when they are due, not when a small earlier write was acknowledged.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  fcntl(target, F_SETFL, fcntl(target, F_GETFL) | O_NONBLOCK);
  Pair& pair = pairs_.emplace_back();
  pair.accepted = fd;
  pair.target = target;
  pair.up.from = fd;
  pair.up.to = target;
  pair.down.from = target;
  pair.down.to = fd;
  if (addFd(fd, tagOf(&pair, false), 0) || addFd(target, tagOf(&pair, true), 0)) pair.broken = true;
}

void Relay::readFrom(Pair& pair, Flow& flow) {
  // One read per wake-up at most the buffer: a busy side does not starve the others.
  const size_t room = std::min(buffer_.size(), options_.heldLimit - flow.heldBytes);
  const ssize_t n = read(flow.from, buffer_.data(), room);
  if (n < 0) {
    if (errno != EAGAIN && errno != EINTR) pair.broken = true;
    return;
  }
  const Clock::time_point due = Clock::now() + options_.oneWay;
  if (n == 0) {
    flow.endDue = due;
    return;
  }
  flow.held.push_back(Chunk{due, std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + n)});
  flow.heldBytes += static_cast<size_t>(n);
}

void Relay::deliver(Pair& pair, Flow& flow, Clock::time_point now) {
  while (!pair.broken && !flow.blocked && !flow.held.empty() && flow.held.front().due <= now) {
    Chunk& chunk = flow.held.front();
    const ssize_t n = send(flow.to, chunk.bytes.data() + chunk.sent, chunk.bytes.size() - chunk.sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN) {
        flow.blocked = true;
      } else if (errno != EINTR) {
        pair.broken = true;
      }
      return;
    }
    chunk.sent += static_cast<size_t>(n);
    if (chunk.sent < chunk.bytes.size()) {
      flow.blocked = true;
      return;
    }
    flow.heldBytes -= chunk.bytes.size();
    flow.held.pop_front();
  }
  if (!pair.broken && flow.held.empty() && flow.endDue && *flow.endDue <= now && !flow.endSent) {
    shutdown(flow.to, SHUT_WR);
    flow.endSent = true;
  }
}

void Relay::watch(Pair& pair) {
  auto want = [&](const Flow& outOf, const Flow& into) {
    return (outOf.Reading(options_.heldLimit) ? uint32_t{EPOLLIN} : 0) | (into.blocked ? uint32_t{EPOLLOUT} : 0);
  };
  auto update = [&](int fd, bool target, uint32_t& current, uint32_t wanted) {
    if (wanted == current || (target ? pair.down : pair.up).fromHungUp) return;
    epoll_event ev{};
    ev.events = wanted;
    ev.data.u64 = tagOf(&pair, target);
    if (epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev) != 0) pair.broken = true;
    current = wanted;
  };
  update(pair.accepted, false, pair.acceptedEvents, want(pair.up, pair.down));
  update(pair.target, true, pair.targetEvents, want(pair.down, pair.up));
}

void Relay::armTimer() {
  std::optional<Clock::time_point> next;
  for (const Pair& pair : pairs_) {
    for (const Flow* flow : {&pair.up, &pair.down}) {
      if (auto due = flow->NextDue(); due && (!next || *due < *next)) next = due;
    }
  }
  if (next == armed_) return;
  armed_ = next;
  itimerspec spec{};
  if (next) {
    // steady_clock is CLOCK_MONOTONIC on Linux; a time already past fires at once (a zero
    // it_value would disarm, hence at least one nanosecond).
    const auto ns = std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::nanoseconds>(next->time_since_epoch()).count());
    spec.it_value.tv_sec = ns / 1'000'000'000;
    spec.it_value.tv_nsec = ns % 1'000'000'000;
  }
  timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void Relay::closePair(Pair& pair) {
  // Closing removes the descriptors from the epoll set.
  close(pair.accepted);
  close(pair.target);
}

}  // namespace

Error RunDelayRelay(int listenFd, int stopFd, const DelayRelayOptions& options) {
  if (options.heldLimit == 0) return Error("delay relay: the held limit must be above 0");
  Relay relay(listenFd, stopFd, options);
  return relay.Run();
}

}  // namespace corvane::tools
