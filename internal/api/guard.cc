// The relay threads of the HTTP/2 guard: each runs an epoll loop over its connections, parsing
// the frame headers of both directions (payloads are only counted) and copying the bytes through
// one reused buffer.
#include "internal/api/guard.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_set>

#include "internal/logging/log.h"

namespace stage_wall::api {

using Clock = std::chrono::steady_clock;

GuardLimits GuardLimitsFor(std::size_t metadata_bytes) {
  GuardLimits limits;
  // HPACK codes a field in fewer bytes than the 32 + name + value that metadata counts (clients
  // Huffman-code a string only where that makes it shorter); the slack is for padding, at most
  // 256 bytes a frame.
  limits.header_block_bytes = metadata_bytes + (64 << 10);
  return limits;
}

void TripLog::Trip(const char* limit, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (open_ && now >= window_end_) {
    if (count_ > 0) {
      logging::Errorf("HTTP/2 guard: %d more connections closed over their limits", count_);
    }
    open_ = false;
  }
  if (!open_) {
    logging::Errorf(
        "HTTP/2 guard: a client went over its %s limit: GOAWAY(ENHANCE_YOUR_CALM) sent and the "
        "connection closed",
        limit);
    open_ = true;
    window_end_ = now + window_;
    count_ = 0;
    return;
  }
  ++count_;
}

void TripLog::Flush(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!open_ || now < window_end_) return;
  if (count_ > 0) {
    logging::Errorf("HTTP/2 guard: %d more connections closed over their limits", count_);
    window_end_ = now + window_;
    count_ = 0;
  } else {
    open_ = false;
  }
}

namespace {

constexpr std::size_t kPrefaceBytes = 24;  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
constexpr std::size_t kFrameHeaderBytes = 9;
constexpr uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kPushPromise = 0x5, kPing = 0x6,
                  kContinuation = 0x9;
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;
constexpr uint32_t kEnhanceYourCalm = 0xb;
// Client bytes queued for gRPC at most (the kernel doubles the figure for its bookkeeping), and
// read from the client at once.
constexpr int kPairQueueBytes = 16 << 10;
// Server bytes queued for the relay at most (doubled by the kernel too). gRPC writes a reply
// until the socket is full and then waits to be woken: with the default (208 KiB, about one
// 100-day `GetDays` reply) and 64 KiB reads, `GetDays` over one connection ran at 0.6 to 0.9 of
// its rate without the relay.
constexpr int kReplyQueueBytes = 512 << 10;
// Bytes read at once: about all that gRPC can have queued, so that the client gets it in one
// write.
constexpr std::size_t kBufferBytes = 1 << 20;
// Reads per direction in one turn of a connection, so that a busy one does not starve the others.
constexpr int kReadsPerTurn = 8;

struct FrameHeader {
  uint32_t length;
  uint8_t type;
  uint8_t flags;
  uint32_t stream;
};

// Follows frame boundaries through a byte stream, payloads skipped.
class FrameCursor {
 public:
  // Calls `on_header(header)` for each frame header completed within `bytes`, which returns
  // false to stop. Returns the bytes consumed: all of them, or those before the header that
  // stopped it.
  template <typename F>
  std::size_t Feed(const char* bytes, std::size_t n, F&& on_header) {
    std::size_t at = 0;
    while (at < n) {
      if (left_ > 0) {
        const std::size_t skip = std::min<std::size_t>(left_, n - at);
        left_ -= skip;
        at += skip;
        continue;
      }
      const std::size_t start = at;
      const std::size_t take = std::min(kFrameHeaderBytes - have_, n - at);
      std::memcpy(header_ + have_, bytes + at, take);
      have_ += take;
      at += take;
      if (have_ < kFrameHeaderBytes) break;
      have_ = 0;
      const auto* h = reinterpret_cast<const unsigned char*>(header_);
      FrameHeader header{
          (uint32_t{h[0]} << 16) | (uint32_t{h[1]} << 8) | h[2], h[3], h[4],
          ((uint32_t{h[5]} << 24) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 8) | h[8]) &
              0x7fffffff};
      if (!on_header(header)) return start;
      left_ = header.length;
    }
    return n;
  }
  // Consumes bytes up to the end of the frame under way, if one is; returns how many.
  std::size_t FinishFrame(const char* bytes, std::size_t n) {
    if (AtBoundary()) return 0;
    std::size_t used = 0;
    if (have_ > 0) {
      used = Feed(bytes, std::min(n, kFrameHeaderBytes - have_),
                  [](const FrameHeader&) { return true; });
    }
    const std::size_t skip = std::min<std::size_t>(left_, n - used);
    left_ -= skip;
    return used + skip;
  }
  bool AtBoundary() const { return have_ == 0 && left_ == 0; }

 private:
  char header_[kFrameHeaderBytes];
  std::size_t have_ = 0;
  uint32_t left_ = 0;
};

// GOAWAY(ENHANCE_YOUR_CALM) naming the last stream the client opened.
std::string GoAway(uint32_t last_stream) {
  std::string frame = {0, 0, 8, 7, 0, 0, 0, 0, 0};
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(char((last_stream >> shift) & 0xff));
  for (int shift = 24; shift >= 0; shift -= 8) {
    frame.push_back(char((kEnhanceYourCalm >> shift) & 0xff));
  }
  return frame;
}

// What the client has sent, checked against the limits as each frame header arrives.
class ClientFrames {
 public:
  explicit ClientFrames(const GuardLimits& limits)
      : limits_(limits),
        tokens_(limits.resets_burst),
        refilled_(Clock::now()),
        pings_(limits.pings_unacknowledged) {}

  // Returns the bytes of `bytes` that may be passed on; `limit` is set once one is reached.
  std::size_t Check(const char* bytes, std::size_t n, const char*& limit) {
    std::size_t at = 0;
    if (preface_left_ > 0) {
      at = std::min(preface_left_, n);
      preface_left_ -= at;
    }
    return at + cursor_.Feed(bytes + at, n - at, [&](const FrameHeader& h) {
      limit = Limit(h);
      return limit == nullptr;
    });
  }
  uint32_t last_stream() const { return last_stream_; }
  // A stream the server has answered to its end gives back a reset: a client that cancels many
  // calls among many that complete never runs out, one that only opens and resets does.
  void StreamEnded() { tokens_ = std::min(limits_.resets_burst, tokens_ + 1); }
  // The server's acknowledgement of a PING gives one back.
  void PingAcknowledged() { pings_ = std::min(pings_ + 1, limits_.pings_unacknowledged); }

 private:
  const char* Limit(const FrameHeader& h) {
    switch (h.type) {
      case kHeaders:
      case kPushPromise:
        if (h.type == kHeaders) last_stream_ = std::max(last_stream_, h.stream);
        block_bytes_ = h.length;
        continuations_ = 0;
        in_block_ = (h.flags & kEndHeaders) == 0;
        break;
      case kContinuation:
        if (!in_block_) break;  // a protocol error that the server answers itself
        block_bytes_ += h.length;
        if (++continuations_ > limits_.continuation_frames) return "CONTINUATION frames";
        in_block_ = (h.flags & kEndHeaders) == 0;
        break;
      case kPing:
        if ((h.flags & kAck) != 0) break;
        if (pings_ == 0) return "PING";
        --pings_;
        break;
      case kRstStream: {
        const Clock::time_point now = Clock::now();
        tokens_ = std::min(limits_.resets_burst,
                           tokens_ + limits_.resets_per_second *
                                         std::chrono::duration<double>(now - refilled_).count());
        refilled_ = now;
        if (tokens_ < 1) return "RST_STREAM rate";
        tokens_ -= 1;
        break;
      }
      default:
        break;
    }
    if ((h.type == kHeaders || h.type == kPushPromise || h.type == kContinuation) &&
        block_bytes_ > limits_.header_block_bytes) {
      return "header block size";
    }
    return nullptr;
  }

  const GuardLimits& limits_;
  std::size_t preface_left_ = kPrefaceBytes;
  FrameCursor cursor_;
  uint32_t last_stream_ = 0;
  std::size_t block_bytes_ = 0;
  int continuations_ = 0;
  bool in_block_ = false;
  double tokens_;
  Clock::time_point refilled_;
  int pings_;
};

struct Connection;

// One socket of a connection, as epoll reports it.
struct End {
  Connection* connection;
  int fd;
};

struct Connection {
  Connection(int client_fd, int server_fd, const GuardLimits& limits)
      : client{this, client_fd}, server{this, server_fd}, frames(limits) {}
  End client, server;
  ClientFrames frames;
  FrameCursor replies;    // the server's frames, to know where a GOAWAY may go
  std::string to_server;  // bytes read but not yet taken by the other side
  std::string to_client;
  bool client_done = false;  // the client has ended its side
  bool server_shut = false;  // the server has been told so
  bool closing = false;      // over a limit: the server end is closed, the GOAWAY is on its way
  bool client_shut = false;
  bool dead = false;
  Clock::time_point linger_until;
};

enum class Sent { kAll, kBlocked, kFailed };

// Writes `pending` to `fd` as far as it takes it.
Sent Flush(int fd, std::string& pending) {
  std::size_t at = 0;
  while (at < pending.size()) {
    const ssize_t n = ::send(fd, pending.data() + at, pending.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      at += n;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN) {
      pending.erase(0, at);
      return Sent::kBlocked;
    } else {
      return Sent::kFailed;
    }
  }
  std::string().swap(pending);  // a connection that is mostly idle keeps no buffer
  return Sent::kAll;
}

// Writes `n` bytes to `fd`, keeping what it does not take in `pending` (empty on entry).
Sent Pass(int fd, const char* bytes, std::size_t n, std::string& pending) {
  std::size_t at = 0;
  while (at < n) {
    const ssize_t w = ::send(fd, bytes + at, n - at, MSG_NOSIGNAL);
    if (w > 0) {
      at += w;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN) {
      pending.assign(bytes + at, n - at);
      return Sent::kBlocked;
    } else {
      return Sent::kFailed;
    }
  }
  return Sent::kAll;
}

ssize_t Receive(int fd, char* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::recv(fd, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

class Guard::Loop {
 public:
  Loop(const GuardLimits& limits, TripLog& log)
      : limits_(limits),
        log_(log),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    thread_ = std::thread([this] { Run(); });
  }
  ~Loop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    Wake();
    thread_.join();
    for (Connection* c : connections_) Close(*c);
    Reap();
    for (auto [client, server] : incoming_) {
      ::close(client);
      ::close(server);
    }
    ::close(wake_);
    ::close(epoll_);
  }

  void Add(int client, int server) {
    {
      std::lock_guard lock(mu_);
      incoming_.emplace_back(client, server);
    }
    Wake();
  }

 private:
  void Wake() {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void Run() {
    std::vector<epoll_event> events(256);
    std::vector<Connection*> again;
    for (;;) {
      int timeout = 1000;  // the trip log's window is checked at least this often
      if (!again.empty()) timeout = 0;
      if (!lingering_.empty()) timeout = std::min(timeout, 100);
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
      std::vector<Connection*> turn;
      turn.swap(again);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
          if (!TakeIncoming(again)) return;
          continue;
        }
        turn.push_back(static_cast<End*>(events[i].data.ptr)->connection);
      }
      for (Connection* c : turn) {
        if (!c->dead && !Turn(*c)) again.push_back(c);
      }
      const Clock::time_point now = Clock::now();
      for (auto it = lingering_.begin(); it != lingering_.end();) {
        Connection* c = *it;
        if (c->dead || now >= c->linger_until) {
          if (!c->dead) Close(*c);
          it = lingering_.erase(it);
        } else {
          ++it;
        }
      }
      std::erase_if(again, [](Connection* c) { return c->dead; });
      Reap();
      log_.Flush(now);
    }
  }

  // Registers the connections handed over; false once the loop is to stop.
  bool TakeIncoming(std::vector<Connection*>& again) {
    uint64_t count;
    (void)!::read(wake_, &count, sizeof count);
    std::vector<std::pair<int, int>> taken;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return false;
      taken.swap(incoming_);
    }
    for (auto [client, server] : taken) {
      auto* c = new Connection(client, server, limits_);
      connections_.insert(c);
      for (End* end : {&c->client, &c->server}) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.ptr = end;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, end->fd, &ev);
      }
      // Bytes may have come before the registration, which edge-triggered events never report.
      if (!Turn(*c)) again.push_back(c);
    }
    return true;
  }

  // Moves what both sides have for each other; false when a side may have more to read.
  bool Turn(Connection& c) {
    if (c.closing) return Linger(c);
    bool done = true;
    // Client to server, checked.
    for (int reads = 0;; ++reads) {
      if (!c.to_server.empty()) {
        const Sent sent = Flush(c.server.fd, c.to_server);
        if (sent == Sent::kFailed) return Closed(c);
        if (sent == Sent::kBlocked) break;
      }
      if (c.client_done) {
        if (!c.server_shut) ::shutdown(c.server.fd, SHUT_WR);
        c.server_shut = true;
        break;
      }
      if (reads == kReadsPerTurn) {
        done = false;
        break;
      }
      const ssize_t n = Receive(c.client.fd, buffer_, kPairQueueBytes);
      if (n == 0) {
        c.client_done = true;
        continue;
      }
      if (n < 0) {
        if (errno == EAGAIN) break;
        return Closed(c);
      }
      const char* limit = nullptr;
      const std::size_t allowed = c.frames.Check(buffer_, n, limit);
      if (limit != nullptr) return Trip(c, limit);
      const Sent sent = Pass(c.server.fd, buffer_, allowed, c.to_server);
      if (sent == Sent::kFailed) return Closed(c);
      if (sent == Sent::kBlocked) break;
    }
    // Server to client, frame boundaries followed.
    for (int reads = 0;; ++reads) {
      if (!c.to_client.empty()) {
        const Sent sent = Flush(c.client.fd, c.to_client);
        if (sent == Sent::kFailed) return Closed(c);
        if (sent == Sent::kBlocked) break;
      }
      if (reads == kReadsPerTurn) {
        done = false;
        break;
      }
      const ssize_t n = Receive(c.server.fd, buffer_, sizeof buffer_);
      if (n == 0) return Closed(c);  // the server has closed the transport
      if (n < 0) {
        if (errno == EAGAIN) break;
        return Closed(c);
      }
      c.replies.Feed(buffer_, n, [&c](const FrameHeader& h) {
        if ((h.type == kData || h.type == kHeaders) && (h.flags & kEndStream) != 0) {
          c.frames.StreamEnded();
        } else if (h.type == kPing && (h.flags & kAck) != 0) {
          c.frames.PingAcknowledged();
        }
        return true;
      });
      const Sent sent = Pass(c.client.fd, buffer_, n, c.to_client);
      if (sent == Sent::kFailed) return Closed(c);
      if (sent == Sent::kBlocked) break;
    }
    return done;
  }

  // Closes the server's end, so that gRPC drops the transport, and sends the client a GOAWAY
  // after the frame the server was writing, if that frame can be finished from what is there.
  bool Trip(Connection& c, const char* limit) {
    log_.Trip(limit, Clock::now());
    while (!c.replies.AtBoundary()) {
      const ssize_t n = Receive(c.server.fd, buffer_, sizeof buffer_);
      if (n <= 0) break;
      const std::size_t used = c.replies.FinishFrame(buffer_, n);
      c.to_client.append(buffer_, used);
    }
    if (c.replies.AtBoundary()) c.to_client += GoAway(c.frames.last_stream());
    ::close(c.server.fd);
    c.server.fd = -1;
    c.closing = true;
    c.linger_until = Clock::now() + limits_.linger;
    lingering_.push_back(&c);
    return Linger(c);
  }

  // Sends what is left for the client, ends its side, and drops what it still sends.
  bool Linger(Connection& c) {
    if (!c.to_client.empty()) {
      const Sent sent = Flush(c.client.fd, c.to_client);
      if (sent == Sent::kFailed) return Closed(c);
      if (sent == Sent::kBlocked) return true;
    }
    if (!c.client_shut) ::shutdown(c.client.fd, SHUT_WR);
    c.client_shut = true;
    for (int reads = 0; reads < kReadsPerTurn; ++reads) {
      const ssize_t n = Receive(c.client.fd, buffer_, sizeof buffer_);
      if (n > 0) continue;
      if (n < 0 && errno == EAGAIN) return true;
      return Closed(c);
    }
    return false;
  }

  bool Closed(Connection& c) {
    Close(c);
    return true;
  }

  void Close(Connection& c) {
    if (c.dead) return;
    c.dead = true;
    ::close(c.client.fd);
    if (c.server.fd >= 0) ::close(c.server.fd);
    dead_.push_back(&c);
  }

  // Frees the connections closed in this round, once no event of theirs can still be looked at.
  void Reap() {
    for (Connection* c : dead_) {
      connections_.erase(c);
      delete c;
    }
    dead_.clear();
  }

  const GuardLimits& limits_;
  TripLog& log_;
  const int epoll_;
  const int wake_;
  std::mutex mu_;
  std::vector<std::pair<int, int>> incoming_;  // guarded by mu_
  bool stopping_ = false;                      // guarded by mu_
  // Owned by the loop's thread:
  std::unordered_set<Connection*> connections_;
  std::vector<Connection*> lingering_;
  std::vector<Connection*> dead_;
  char buffer_[kBufferBytes];
  std::thread thread_;
};

Guard::Guard(GuardLimits limits) : limits_(limits) {
  for (int i = 0; i < std::max(1, limits_.threads); ++i) {
    loops_.push_back(std::make_unique<Loop>(limits_, log_));
  }
}

Guard::~Guard() = default;

int Guard::Relay(int client) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
    const int error = errno;
    ::close(client);
    errno = error;
    return -1;
  }
  // What the client sent waits in its TCP socket rather than in the pair: a socket pair keeps
  // what was queued in it after its other end is closed, so a client that sends a flood and goes
  // would otherwise have all of it read by gRPC, where a TCP reset would have dropped it.
  const int queued = kPairQueueBytes;
  ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &queued, sizeof queued);
  const int replies = kReplyQueueBytes;
  ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &replies, sizeof replies);
  loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->Add(client, pair[0]);
  return pair[1];
}

}  // namespace stage_wall::api
