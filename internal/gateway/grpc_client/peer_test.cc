// The client against an HTTP/2 peer (libnghttp2's server side) that answers what no gRPC server
// would: replies without a status, with broken framing, compressed without an agreed encoding,
// from something that is not gRPC at all. Each call names its case in its metadata ("x-case").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>
//
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "gtest/gtest.h"
#include "internal/gateway/grpc_client/client.h"
#include "internal/gateway/grpc_client/client_testing.h"

namespace stage_wall::gateway::grpc_client {
namespace {

namespace net = boost::asio;
using Fields = std::vector<std::pair<std::string, std::string>>;

// What the peer answers to one request.
struct Reply {
  // The defaults make a trailers-only reply with status OK and no message, so a case states just
  // what differs from that.
  Fields headers = {{":status", "200"}, {"content-type", "application/grpc"}};
  std::string data;  // DATA bytes, framing included
  // Without a value no trailers are sent at all, which is not the same as an empty list.
  std::optional<Fields> trailers = Fields{{"grpc-status", "0"}};
  std::optional<uint32_t> reset;  // RST_STREAM with this code instead of any reply
};

// Puts gRPC's five-byte prefix before the message: a flag byte, then the length with the highest
// byte first. "abcdef" becomes 0, 0, 0, 0, 6 and the six letters, 11 bytes in all; cut to 8 bytes,
// it still announces six letters but holds only "abc". The flag is 1 for a compressed message.
std::string Framed(std::string_view message, uint8_t flag = 0) {
  const uint32_t n = static_cast<uint32_t>(message.size());
  std::string out{static_cast<char>(flag), static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 8), static_cast<char>(n)};
  return out.append(message);
}

// The result points into `fields`, which must stay unchanged until nghttp2 has copied the values
// in the submit call.
std::vector<nghttp2_nv> Nva(const Fields& fields) {
  std::vector<nghttp2_nv> nva;
  for (const auto& [k, v] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  return nva;
}

// One connection at a time, blocking I/O on a thread of its own.
class Peer {
 public:
  explicit Peer(std::map<std::string, Reply> replies) : replies_(std::move(replies)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at zero, so the system picks a free one, and getsockname reads it back for
    // port().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listen: " << errno;
    }
    port_ = ntohs(addr.sin_port);
    // The socket already listens here, so a client may connect before the thread reaches accept;
    // the connection waits in the backlog.
    thread_ = std::thread([this] { Serve(); });
  }
  ~Peer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // Serve ends when accept fails, but a connection being served has to end first. The client
    // must therefore be gone before the peer, which the test gets by declaring it later.
    thread_.join();
  }
  int port() const { return port_; }
  bool ping_acked() const { return ping_acked_.load(); }

 private:
  struct Stream {
    Fields request;
    Reply reply;
    // Bytes of reply.data already handed to nghttp2; the body callback may be asked for them in
    // several pieces.
    std::size_t sent = 0;
  };

  void Serve() {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      Connection(fd);
      ::close(fd);
    }
  }

  void Connection(int fd) {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    // The callbacks are plain C function pointers, so the lambdas capture nothing and get the peer
    // through the session's user data. The first header of a stream creates its entry in streams_.
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session* s, const nghttp2_frame* f, const uint8_t* n, size_t nl,
               const uint8_t* v, size_t vl, uint8_t, void* self) {
          static_cast<Peer*>(self)->streams_[f->hd.stream_id].request.emplace_back(
              std::string(reinterpret_cast<const char*>(n), nl),
              std::string(reinterpret_cast<const char*>(v), vl));
          (void)s;
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cb, [](nghttp2_session* s, const nghttp2_frame* f, void* self) {
          auto* peer = static_cast<Peer*>(self);
          // With the ACK flag set this is the client's answer to the PING sent when the connection
          // began, not a PING of the client's own.
          if (f->hd.type == NGHTTP2_PING && (f->hd.flags & NGHTTP2_FLAG_ACK)) {
            peer->ping_acked_ = true;
          }
          // END_STREAM may come on the HEADERS or on a DATA frame, and either way the request is
          // complete, so the answer can be chosen.
          if ((f->hd.flags & NGHTTP2_FLAG_END_STREAM) && f->hd.stream_id > 0) {
            peer->Answer(s, f->hd.stream_id);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cb, [](nghttp2_session*, int32_t id, uint32_t, void* self) {
          // The entry stays until the stream closes, because the body callback holds a pointer to
          // it. A std::map does not move its entries when others are added.
          static_cast<Peer*>(self)->streams_.erase(id);
          return 0;
        });
    nghttp2_session* session;
    nghttp2_session_server_new(&session, cb, this);
    // The session has its own copy of the callbacks, so the set can go at once.
    nghttp2_session_callbacks_del(cb);
    // SETTINGS is queued first, as HTTP/2 wants it to open the server's side. The client holds its
    // calls back until it arrives.
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, nullptr);
    char buf[16 << 10];
    for (;;) {
      const uint8_t* out;
      ssize_t n;
      // All queued output goes out before the blocking recv. Answers are submitted inside
      // mem_recv, so one left unsent would keep both sides waiting for each other.
      while ((n = nghttp2_session_mem_send(session, &out)) > 0) {
        if (::send(fd, out, static_cast<size_t>(n), MSG_NOSIGNAL) != n) n = -1;
      }
      if (n < 0 || !nghttp2_session_want_read(session)) break;
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0 || nghttp2_session_mem_recv(session, reinterpret_cast<uint8_t*>(buf),
                                               static_cast<size_t>(got)) < 0) {
        break;
      }
    }
    nghttp2_session_del(session);
    // Cleared after the session that points into it is deleted. The next connection numbers its
    // streams from the start again, so old entries would mix with new ones.
    streams_.clear();
  }

  void Answer(nghttp2_session* s, int32_t id) {
    Stream& stream = streams_[id];
    std::string name;
    for (const auto& [k, v] : stream.request) {
      if (k == "x-case") name = v;
    }
    // at() throws for an unknown name, so each request must carry an "x-case" that the test has
    // listed. The stream keeps its own copy of the reply for the body callback to read from.
    stream.reply = replies_.at(name);
    const Reply& r = stream.reply;
    // A reset replaces the whole reply, so the client sees the stream end before any headers.
    if (r.reset) {
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, *r.reset);
      return;
    }
    std::vector<nghttp2_nv> nva = Nva(r.headers);
    if (r.data.empty() && !r.trailers) {
      // With no data provider nghttp2 puts END_STREAM on the HEADERS frame.
      nghttp2_submit_response(s, id, nva.data(), nva.size(), nullptr);  // headers alone end it
      return;
    }
    if (r.data.empty()) {  // trailers-only: one block that ends the stream
      Fields all = r.headers;
      all.insert(all.end(), r.trailers->begin(), r.trailers->end());
      std::vector<nghttp2_nv> both = Nva(all);
      nghttp2_submit_response(s, id, both.data(), both.size(), nullptr);
      return;
    }
    nghttp2_data_provider body;
    body.source.ptr = &stream;
    body.read_callback = [](nghttp2_session* session, int32_t sid, uint8_t* buf, size_t length,
                            uint32_t* flags, nghttp2_data_source* src, void*) -> ssize_t {
      auto* st = static_cast<Stream*>(src->ptr);
      // Takes what fits in the buffer and goes on from `sent` next time. The 8 bytes of the
      // "message cut short" case fit at once, so a single call sends them and reports the end.
      const std::size_t n = std::min(length, st->reply.data.size() - st->sent);
      std::copy_n(st->reply.data.data() + st->sent, n, buf);
      st->sent += n;
      if (st->sent == st->reply.data.size()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        // EOF alone would put END_STREAM on the last DATA frame and leave no room for trailers.
        // The second flag keeps the stream open for them; without trailers the stream ends right
        // there, as the "no trailers" case needs.
        if (st->reply.trailers) {
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
          std::vector<nghttp2_nv> t = Nva(*st->reply.trailers);
          nghttp2_submit_trailer(session, sid, t.data(), t.size());
        }
      }
      return static_cast<ssize_t>(n);
    };
    nghttp2_submit_response(s, id, nva.data(), nva.size(), &body);
  }

  std::map<std::string, Reply> replies_;
  std::map<int32_t, Stream> streams_;
  int listener_ = -1;
  int port_ = 0;
  // Set on the peer's thread and read by the test while that thread still runs.
  std::atomic<bool> ping_acked_ = false;
  std::thread thread_;
};

CallResult Call(net::io_context& loop, ClientConn& conn, const std::string& name) {
  CallContext ctx;
  ctx.AddMetadata("x-case", name);
  // Bounds the wait: if the peer never answers, the call ends with a deadline error and the test
  // fails instead of hanging.
  ctx.set_deadline(absl::Now() + absl::Seconds(20));
  CallResult result;
  // The coroutine refers to locals of this function. That holds because run() below returns only
  // when the coroutine has ended, with the result filled in.
  net::co_spawn(
      loop,
      [&]() -> net::awaitable<void> {
        net::awaitable<CallResult> call = conn.Invoke("/gulls.stage_wall.stageWall/Ping", "", ctx);
        result = co_await std::move(call);
      },
      net::detached);
  // After a run that ended for lack of work the loop counts as stopped, and without this the next
  // run() would return at once.
  loop.restart();
  loop.run();
  return result;
}

TEST(PeerTest, RepliesThatAreNotGrpcFailAsAGrpcClientFailsThem) {
  const Fields ok_headers = Reply{}.headers;
  struct Case {
    std::string name;
    Reply reply;
    absl::StatusCode code;
    std::string message;  // a part of it
  };
  // The escaped message checks percent-decoding: "%C3%A9" becomes "é", "%25" becomes "%", and
  // "%zz" stays as it is because it is not hexadecimal. The case written as {} uses the defaults,
  // so its status is OK but the missing message turns it into an error. Replies that are not gRPC
  // get their code from the HTTP status: 404 gives UNIMPLEMENTED and 503 gives UNAVAILABLE.
  const std::vector<Case> cases = {
      {"fine", {.data = Framed("")}, absl::StatusCode::kOk, ""},
      {"trailers-only with an escaped message",
       {.trailers = Fields{{"grpc-status", "5"}, {"grpc-message", "caf%C3%A9 100%25 %zz"}}},
       absl::StatusCode::kNotFound,
       "café 100% %zz"},
      {"no grpc-status",
       {.data = Framed(""), .trailers = Fields{{"x-other", "1"}}},
       absl::StatusCode::kUnknown,
       "grpc-status"},
      {"grpc-status not a number",
       {.trailers = Fields{{"grpc-status", "five"}}},
       absl::StatusCode::kInternal,
       "malformed grpc-status"},
      {"no trailers",
       {.data = Framed(""), .trailers = std::nullopt},
       absl::StatusCode::kInternal,
       "without sending trailers"},
      {"headers alone end the stream",
       {.trailers = std::nullopt},
       absl::StatusCode::kUnknown,
       "grpc-status"},
      {"message cut short",
       {.data = Framed("abcdef").substr(0, 8)},
       absl::StatusCode::kInternal,
       "inside a message"},
      {"two messages",
       {.data = Framed("") + Framed("")},
       absl::StatusCode::kInternal,
       "more than one"},
      {"status OK without a message", {}, absl::StatusCode::kInternal, "no reply message"},
      {"compressed without an encoding",
       {.data = Framed("x", 1)},
       absl::StatusCode::kInternal,
       "compressed flag set with identity or empty encoding"},
      {"compressed in an encoding never offered",
       {.headers = {{":status", "200"},
                    {"content-type", "application/grpc"},
                    {"grpc-encoding", "gzip"}},
        .data = Framed("x", 1)},
       absl::StatusCode::kInternal,
       "gzip"},
      {"unknown frame flag",
       {.data = Framed("x", 2)},
       absl::StatusCode::kInternal,
       "payload format"},
      {"not gRPC: 404",
       {.headers = {{":status", "404"}}, .trailers = std::nullopt},
       absl::StatusCode::kUnimplemented,
       "404"},
      {"not gRPC: 503",
       {.headers = {{":status", "503"}}, .trailers = std::nullopt},
       absl::StatusCode::kUnavailable,
       "503"},
      {"not gRPC: HTML",
       {.headers = {{":status", "200"}, {"content-type", "text/html"}}, .data = "<html>"},
       absl::StatusCode::kUnknown,
       "content-type"},
      {"bad binary metadata",
       {.headers = {{":status", "200"}, {"content-type", "application/grpc"}, {"x-bin", "!!"}},
        .data = Framed("")},
       absl::StatusCode::kInternal,
       "x-bin"},
      {"reset: internal error",
       {.reset = NGHTTP2_INTERNAL_ERROR},
       absl::StatusCode::kInternal,
       "INTERNAL_ERROR"},
      {"reset: enhance your calm",
       {.reset = NGHTTP2_ENHANCE_YOUR_CALM},
       absl::StatusCode::kResourceExhausted,
       "ENHANCE_YOUR_CALM"},
      // Tried once more, then given up.
      {"reset: refused",
       {.reset = NGHTTP2_REFUSED_STREAM},
       absl::StatusCode::kUnavailable,
       "REFUSED_STREAM"},
  };
  std::map<std::string, Reply> replies;
  // The name is both the map's key and what the request sends, so two cases with the same name
  // would share one reply.
  for (const Case& c : cases) replies[c.name] = c.reply;
  Peer peer(replies);
  net::io_context loop;  // outlives the connection, whose thread posts to it
  auto conn = *Dial("127.0.0.1:" + std::to_string(peer.port()));
  // The calls run one after another on the same client. A bad reply may cost its own stream but
  // not the connection, or the count of opened connections below would be more than one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallResult r = Call(loop, *conn, c.name);
    EXPECT_EQ(r.status.code(), c.code) << r.status;
    // An empty expected part is found in any message, so the "fine" case checks only the code.
    EXPECT_NE(std::string(r.status.message()).find(c.message), std::string::npos) << r.status;
  }
  // One connection carried them all, and the peer's PING was answered.
  EXPECT_EQ(ClientConnPeer::connections_opened(*conn), 1u);
  EXPECT_TRUE(peer.ping_acked());
}

}  // namespace
}  // namespace stage_wall::gateway::grpc_client
