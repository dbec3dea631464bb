// The most GetDays replies one HTTP/2 connection's client takes in: a server that answers every
// request at once with the same reply, framed in advance (HEADERS, DATA frames as large as the
// client allows, trailers) and written from one buffer, with no gRPC, no call and no copy of its
// own. h2load over one connection against it shows what h2load itself can read of replies this
// size, the bound of any server's rate in that run.
//
//   gateway_reply_ceiling --port 18084 [--days 100]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "bench/gateway/schedule_fixture.h"
#include "internal/net/listener.h"

namespace {

constexpr std::size_t kPreface = 24;
constexpr uint8_t kData = 0x0, kHeaders = 0x1, kSettings = 0x4, kPing = 0x6, kGoAway = 0x7,
                  kWindowUpdate = 0x8;
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;

void PutFrameHeader(std::string& out, uint32_t length, uint8_t type, uint8_t flags,
                    uint32_t stream) {
  const char h[9] = {char(length >> 16), char(length >> 8), char(length),
                     char(type),         char(flags),       char(stream >> 24),
                     char(stream >> 16), char(stream >> 8), char(stream)};
  out.append(h, sizeof h);
}

uint32_t Get32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// ":status: 200" (static index 8), "content-type: application/grpc" (name at static index 31).
const std::string kReplyHeaders =
    "\x88\x0f\x10\x10"
    "application/grpc";
// "grpc-status: 0", a literal with a new name, not indexed.
const std::string kTrailers = std::string(
    "\x00\x0bgrpc-status\x01"
    "0",
    15);

struct Connection {
  explicit Connection(int socket) : fd(socket) {}
  int fd;
  std::string in;
  bool preface_seen = false;
  int64_t window = 65535;       // the client's connection-level flow-control window
  uint32_t frame_size = 16384;  // the client's SETTINGS_MAX_FRAME_SIZE
  int64_t stream_window = 65535;
  uint32_t received = 0;         // DATA bytes taken in since the last WINDOW_UPDATE sent
  std::deque<uint32_t> waiting;  // streams whose reply the window does not allow yet
  // What is to be written, in order: `out[out_at]` onwards; `out[0]` is the `base`-th piece ever
  // queued. Each owned string is pointed at by the pieces before the count it is paired with.
  std::vector<iovec> out;
  std::size_t out_at = 0, base = 0;
  std::deque<std::pair<std::size_t, std::string>> owned;
};

class Server {
 public:
  explicit Server(std::string message) : message_(std::move(message)) {}

  int Run(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const stage_wall::net::Opened opened =
        stage_wall::net::ListenOn(reinterpret_cast<const sockaddr&>(addr), sizeof addr);
    if (opened.fd < 0) {
      std::fprintf(stderr, "reply ceiling: cannot listen on port %d: %.*s: %s\n", port,
                   static_cast<int>(opened.step.size()), opened.step.data(),
                   std::strerror(opened.error));
      return 1;
    }
    const int listener = opened.fd;
    ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);  // accepted until EAGAIN
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener, &ev);
    std::fprintf(stderr, "reply ceiling (a gRPC message of %zu bytes) on port %d\n",
                 message_.size(), port);
    std::vector<epoll_event> events(64);
    for (;;) {
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
          Accept(listener);
        } else {
          auto* c = static_cast<Connection*>(events[i].data.ptr);
          if (!Serve(*c)) {
            ::close(c->fd);
            delete c;
          }
        }
      }
    }
  }

 private:
  void Accept(int listener) {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      auto* c = new Connection(fd);
      std::string settings;
      PutFrameHeader(settings, 0, kSettings, 0, 0);
      Send(*c, std::move(settings));
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
      ev.data.ptr = c;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    }
  }

  static void Queue(Connection& c, const char* bytes, std::size_t n) {
    c.out.push_back({const_cast<char*>(bytes), n});
  }
  // Queues pieces of `bytes`, kept until they are written.
  static std::string& Own(Connection& c, std::string bytes) {
    return c.owned.emplace_back(0, std::move(bytes)).second;
  }
  static void Owned(Connection& c) { c.owned.back().first = c.base + c.out.size(); }
  static void Send(Connection& c, std::string frame) {
    const std::string& kept = Own(c, std::move(frame));
    Queue(c, kept.data(), kept.size());
    Owned(c);
  }

  // Reads and answers what the client sent, and writes what is queued; false to close.
  bool Serve(Connection& c) {
    char buffer[64 << 10];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EAGAIN) break;
        if (errno == EINTR) continue;
        return false;
      }
      c.in.append(buffer, n);
    }
    if (!Parse(c)) return false;
    return Write(c);
  }

  bool Parse(Connection& c) {
    std::size_t at = 0;
    if (!c.preface_seen) {
      if (c.in.size() < kPreface) return true;
      c.preface_seen = true;
      at = kPreface;
    }
    while (c.in.size() - at >= 9) {
      const auto* h = reinterpret_cast<const unsigned char*>(c.in.data() + at);
      const uint32_t length = uint32_t{h[0]} << 16 | uint32_t{h[1]} << 8 | h[2];
      if (c.in.size() - at < 9 + length) break;
      const uint8_t type = h[3], flags = h[4];
      const uint32_t stream = Get32(h + 5) & 0x7fffffff;
      const unsigned char* payload = h + 9;
      switch (type) {
        case kSettings:
          if ((flags & kAck) == 0) {
            for (uint32_t i = 0; i + 6 <= length; i += 6) {
              const unsigned id = unsigned{payload[i]} << 8 | payload[i + 1];
              const uint32_t value = Get32(payload + i + 2);
              if (id == 0x4) c.stream_window = value;
              if (id == 0x5) c.frame_size = value;
            }
            std::string ack;
            PutFrameHeader(ack, 0, kSettings, kAck, 0);
            Send(c, std::move(ack));
          }
          break;
        case kPing:
          if ((flags & kAck) == 0 && length == 8) {
            std::string pong;
            PutFrameHeader(pong, 8, kPing, kAck, 0);
            pong.append(reinterpret_cast<const char*>(payload), 8);
            Send(c, std::move(pong));
          }
          break;
        case kWindowUpdate:
          if (stream == 0 && length == 4) c.window += Get32(payload) & 0x7fffffff;
          break;
        case kGoAway:
          return false;
        case kData:
          // Gives back the connection's window once half its initial size is taken.
          c.received += length;
          if (c.received >= 32768) {
            std::string update;
            PutFrameHeader(update, 4, kWindowUpdate, 0, 0);
            update.append({char(c.received >> 24), char(c.received >> 16), char(c.received >> 8),
                           char(c.received)});
            Send(c, std::move(update));
            c.received = 0;
          }
          [[fallthrough]];
        case kHeaders:
          if ((flags & kEndStream) != 0) c.waiting.push_back(stream);
          break;
        default:
          break;
      }
      at += 9 + length;
    }
    c.in.erase(0, at);
    if (c.stream_window < static_cast<int64_t>(message_.size())) {
      std::fprintf(stderr, "reply ceiling: the client's stream window (%lld) is below a reply\n",
                   static_cast<long long>(c.stream_window));
      return false;
    }
    while (!c.waiting.empty() && c.window >= static_cast<int64_t>(message_.size())) {
      Answer(c, c.waiting.front());
      c.waiting.pop_front();
    }
    return true;
  }

  // Queues the reply: its frame headers in a string of their own, the payload from `message_`.
  void Answer(Connection& c, uint32_t stream) {
    c.window -= static_cast<int64_t>(message_.size());
    std::string& frames = Own(c, {});
    const std::size_t chunks = (message_.size() + c.frame_size - 1) / c.frame_size;
    frames.reserve(9 + kReplyHeaders.size() + 9 * chunks + 9 + kTrailers.size());
    PutFrameHeader(frames, kReplyHeaders.size(), kHeaders, kEndHeaders, stream);
    frames += kReplyHeaders;
    std::vector<std::size_t> heads;
    for (std::size_t at = 0; at < message_.size(); at += c.frame_size) {
      heads.push_back(frames.size());
      PutFrameHeader(frames, std::min<std::size_t>(c.frame_size, message_.size() - at), kData, 0,
                     stream);
    }
    const std::size_t trailers = frames.size();
    PutFrameHeader(frames, kTrailers.size(), kHeaders, kEndHeaders | kEndStream, stream);
    frames += kTrailers;
    Queue(c, frames.data(), heads[0]);
    for (std::size_t i = 0, at = 0; i < heads.size(); ++i, at += c.frame_size) {
      Queue(c, frames.data() + heads[i], 9);
      Queue(c, message_.data() + at, std::min<std::size_t>(c.frame_size, message_.size() - at));
    }
    Queue(c, frames.data() + trailers, frames.size() - trailers);
    Owned(c);
  }

  static bool Write(Connection& c) {
    while (c.out_at < c.out.size()) {
      const int count = static_cast<int>(std::min<std::size_t>(c.out.size() - c.out_at, IOV_MAX));
      msghdr msg{};
      msg.msg_iov = c.out.data() + c.out_at;
      msg.msg_iovlen = count;
      ssize_t n = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN;
      }
      while (n > 0) {
        iovec& v = c.out[c.out_at];
        const std::size_t take = std::min<std::size_t>(v.iov_len, n);
        v.iov_base = static_cast<char*>(v.iov_base) + take;
        v.iov_len -= take;
        n -= static_cast<ssize_t>(take);
        if (v.iov_len == 0) ++c.out_at;
      }
      // Drops what has been written, now and then rather than at every write.
      if (c.out_at >= 4096 || c.out_at == c.out.size()) {
        c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(c.out_at));
        c.base += c.out_at;
        c.out_at = 0;
        while (!c.owned.empty() && c.owned.front().first <= c.base) c.owned.pop_front();
      }
    }
    return true;
  }

  const std::string message_;
  int epoll_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 18084, days = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--port")) port = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--days")) days = std::atoi(argv[i + 1]);
  }
  const std::string reply = stage_wall::bench::FixtureReply(days).SerializeAsString();
  const uint32_t size = static_cast<uint32_t>(reply.size());
  // The gRPC message: not compressed, its length, the reply.
  std::string message = {0, char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
  message += reply;
  return Server(std::move(message)).Run(port);
}
