// libFuzzer target for the HTTP server: each input is everything a client sends on one connection.
// It goes in process over a socket pair through the session loop, the request parser, the hand-off
// to the handler and the reply writers; the client then closes its side and reads until the server
// closes. Fails on any crash, sanitizer report, a session that does not end, or replies that a
// strict HTTP/1.1 response parser does not read whole.
//
// The handler picks what to exercise from the path's first letter after "/": c chunked with
// trailers, s a streamed body, w a disconnect watch, n no reply at all, x closing after the reply,
// anything else the body read piece by piece and a plain reply. It echoes request data into reply
// headers and trailers. With HTTP_SERVER_FUZZ_DUMP set, what the server sent goes to stderr.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>
//
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "internal/http/server.h"
#include "internal/http/server_testing.h"

namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using stage_wall::http::HttpExchange;
using stage_wall::http::HttpResponse;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

class FuzzHandler final : public stage_wall::http::HttpHandler {
 public:
  asio::awaitable<void> ServeHTTP(HttpExchange& exchange) override {
    const auto& request = exchange.request();
    const char kind = request.target.size() > 1 ? request.target[1] : '/';
    std::string first_value =
        request.headers.empty() ? std::string() : std::string(request.headers.front().second);
    HttpResponse reply;
    reply.headers.emplace_back("X-Method", std::string(request.method));
    reply.headers.emplace_back("X-Echo", first_value);
    if (!request.headers.empty()) {
      reply.headers.emplace_back("X-Echo-" + std::string(request.headers.front().first),
                                 "named by the client");
    }
    switch (kind) {
      case 'n':
        co_return;
      case 'c':
        co_await exchange.DiscardBody();
        reply.chunked = true;
        reply.headers.emplace_back("Trailer", "X-Trailer");
        reply.trailers.emplace_back("X-Trailer", first_value);
        reply.body = std::string(request.target);
        (void)co_await exchange.Write(std::move(reply));
        co_return;
      case 's':
        co_await exchange.DiscardBody();
        reply.body = "first ";
        if ((co_await exchange.WriteHead(std::move(reply))).ok()) {
          (void)co_await exchange.WriteMore(request.target);
          (void)co_await exchange.WriteMore("");
          (void)co_await exchange.WriteMore(first_value);
        }
        co_return;
      case 'w':
        exchange.WatchDisconnect([] {});
        co_await exchange.DiscardBody();
        exchange.StopWatching();
        reply.body = "watched";
        (void)co_await exchange.Write(std::move(reply));
        co_return;
      case 'x':
        reply.close = true;
        reply.status = 400;
        (void)co_await exchange.Write(std::move(reply));
        co_return;
      default: {
        std::size_t bytes = 0;
        co_await exchange.ReadBody([&](std::string_view piece) { bytes += piece.size(); });
        reply.body = std::to_string(bytes);
        (void)co_await exchange.Write(std::move(reply));
        co_return;
      }
    }
  }
};

stage_wall::http::HttpServer& Server() {
  static auto* server = [] {
    static FuzzHandler handler;
    auto* s = new stage_wall::http::HttpServer("127.0.0.1:0", handler, {.threads = 1});
    Check(s->Listen().ok(), "listen");
    std::thread([s] { (void)s->Serve(); }).detach();
    return s;
  }();
  return *server;
}

// Sends `in` and reads until the server closes, interleaved so that neither side blocks on a
// full socket buffer. Aborts if the server has not closed 10 s after the input ended.
std::string Converse(int fd, std::string_view in) {
  std::string out;
  bool sent_all = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (!sent_all && in.empty()) {
      ::shutdown(fd, SHUT_WR);
      sent_all = true;
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    }
    pollfd p{fd, static_cast<short>(POLLIN | (sent_all ? 0 : POLLOUT)), 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    Check(left.count() > 0, "the session did not end");
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return out;
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    if (!sent_all && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, in.data(), in.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        in.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        in = {};  // the server stopped reading and closed
      }
    }
  }
}

// Every byte the server sent belongs to a complete, well-formed response. Replies to HEAD have
// no body, which a response parser cannot tell: when the input names HEAD anywhere, only the
// first status line is checked.
void CheckReplies(std::string_view out, bool head) {
  if (out.empty()) return;
  Check(out.starts_with("HTTP/1.1 "), "a reply that is not HTTP/1.1");
  if (head) return;
  while (!out.empty()) {
    beast_http::response_parser<beast_http::string_body> parser;
    parser.eager(true);
    parser.header_limit(std::numeric_limits<std::uint32_t>::max());
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::beast::error_code ec;
    while (!parser.is_done() && !out.empty()) {
      const std::size_t n = parser.put(asio::buffer(out.data(), out.size()), ec);
      out.remove_prefix(n);
      if (ec == beast_http::error::need_more) {
        if (n == 0) break;
        ec = {};
        continue;
      }
      Check(!ec, "a reply that does not parse");
    }
    if (!parser.is_done()) {
      parser.put_eof(ec);
      Check(!ec && parser.is_done(), "a reply cut short");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  stage_wall::http::HttpServer& server = Server();
  int fds[2];
  Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  stage_wall::http::HttpServerPeer::ServeConnection(server, fds[1]);
  const std::string out = Converse(fds[0], in);
  ::close(fds[0]);
  if (std::getenv("HTTP_SERVER_FUZZ_DUMP")) std::fwrite(out.data(), 1, out.size(), stderr);
  CheckReplies(out, in.find("HEAD") != std::string_view::npos);
  return 0;
}
