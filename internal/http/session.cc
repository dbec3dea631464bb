// The session loop of one HTTP connection and the exchange it hands the handler: reading each
// request's header against its deadline and the header budget, the body on demand, the reply's
// framing, streamed replies, the disconnect watch, and the drain before close.
#include "internal/http/session.h"

// Beast 1.74's parser returns boost::none in a way that GCC 12 flags as maybe-uninitialized once
// sanitizers change its inlining.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>

#include "absl/strings/str_format.h"
#include "internal/http/limits.h"
#include "internal/text/case.h"

namespace stage_wall::http {
namespace {

std::string RemoteIp(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

}  // namespace

HttpServer::Session::Session(tcp::socket socket, HttpServer& server)
    : server_(server),
      clock_(*server.options_.clock),
      socket_(std::move(socket)),
      timer_(clock_.NewTimer(socket_.get_executor())),
      buffer_(BufferLimit(server.options_)),
      opened_(clock_.Now()) {
  beast::error_code ec;
  tcp::endpoint peer = socket_.remote_endpoint(ec);
  if (!ec) remote_ip_ = RemoteIp(peer);
}

HttpServer::Session::~Session() { server_.Forget(this); }

void HttpServer::Session::Arm(clock::TimePoint due) {
  timed_out_ = false;
  timer_->ExpiresAt(due);
  // The expiry can reach the loop after the operation it was for has ended (`armed_` has moved on
  // then), or after the session itself is gone.
  timer_->AsyncWait([weak = weak_from_this(), armed = ++armed_](const beast::error_code& ec) {
    if (ec) return;
    std::shared_ptr<Session> self = weak.lock();
    if (!self || self->armed_ != armed) return;
    self->timed_out_ = true;
    beast::error_code ignored;
    self->socket_.close(ignored);
  });
}

asio::awaitable<void> HttpServer::Session::Run(std::shared_ptr<Session> self) {
  try {
    co_await self->Loop();
  } catch (...) {
    // A failed allocation, a library fault or a handler that throws ends this connection only.
    self->server_.limits_->Fault("a fault ended a connection");
  }
  co_await self->Teardown();
}

class HttpServer::Session::Exchange final : public HttpExchange {
 public:
  Exchange(Session& session, RequestParser& parser, HttpRequest request, bool head)
      : session_(session), parser_(parser), request_(std::move(request)), head_(head) {
    keep_alive_ = parser_.keep_alive();
    expect_continue_ = request_.version >= 11 &&
                       text::EqualsIgnoreCase(parser_[beast_http::field::expect], "100-continue");
  }
  ~Exchange() override { StopWatching(); }

  const HttpRequest& request() const override { return request_; }

  asio::awaitable<void> ReadBody(std::function<void(std::string_view)> on_chunk) override {
    if (parser_.is_done() || broken_) co_return;
    if (expect_continue_ && !continue_sent_) {
      // The client waits for this before it sends the body; once a final reply is out it is
      // too late to ask for the body.
      if (responded_) co_return;
      continue_sent_ = true;
      if (!co_await session_.WriteRaw("HTTP/1.1 100 Continue\r\n\r\n")) {
        broken_ = true;
        co_return;
      }
    }
    beast::error_code ec;
    parser_.set_sink(&on_chunk);
    while (!parser_.is_done()) {
      session_.Arm(session_.clock_.Now() + session_.server_.options_.idle_timeout);
      co_await beast_http::async_read_some(session_.socket_, session_.buffer_, parser_,
                                           asio::redirect_error(asio::use_awaitable, ec));
      session_.Disarm();
      if (ec) {
        broken_ = true;
        break;
      }
    }
    parser_.set_sink(nullptr);
  }

  void WatchDisconnect(std::function<void()> on_gone) override {
    StopWatching();
    watch_ = std::make_shared<Watch>();
    watch_->on_gone = std::move(on_gone);
    Arm(watch_);
  }

  void StopWatching() override {
    if (!watch_) return;
    watch_->active = false;
    watch_.reset();
    beast::error_code ec;
    session_.socket_.cancel(ec);
  }

  asio::awaitable<absl::Status> Write(HttpResponse response) override {
    if (responded_) co_return absl::FailedPreconditionError("http: reply already written");
    responded_ = true;
    const bool chunked = response.chunked && request_.version >= 11;
    // Without chunked framing an announced-trailer reply can only end with the connection.
    if (response.chunked && !chunked) keep_alive_ = false;
    if (response.close) keep_alive_ = false;
    if (!parser_.is_done() && expect_continue_ && !continue_sent_) keep_alive_ = false;

    std::string head;
    head.reserve(256);
    AppendStatusLine(head, response.status);
    for (const auto& [name, value] : response.headers) {
      if (!chunked && text::EqualsIgnoreCase(name, "Trailer")) continue;
      AppendField(head, name, value);
    }
    // 204 and 304 replies have no body, and no length that could be mistaken for one.
    const bool bodiless = response.status == 204 || response.status == 304;
    const std::string_view body = bodiless               ? std::string_view()
                                  : response.shared_body ? *response.shared_body
                                                         : response.body;
    if (bodiless) {
    } else if (chunked) {
      if (!head_) head.append("Transfer-Encoding: chunked\r\n");
    } else if (response.chunked) {
      // HTTP/1.0: the body runs to the end of the connection.
    } else {
      head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    }
    if (!keep_alive_ && request_.version >= 11) head.append("Connection: close\r\n");
    if (keep_alive_ && request_.version < 11) head.append("Connection: keep-alive\r\n");
    head.append("\r\n");

    std::string tail;
    std::array<asio::const_buffer, 3> buffers{asio::buffer(head)};
    std::size_t count = 1;
    if (!head_ && !bodiless) {
      if (chunked) {
        if (!body.empty()) {
          head.append(absl::StrFormat("%x\r\n", body.size()));
          buffers[0] = asio::buffer(head);
          buffers[count++] = asio::buffer(body.data(), body.size());
          tail.append("\r\n");
        }
        tail.append("0\r\n");
        for (const auto& [name, value] : response.trailers) AppendField(tail, name, value);
        tail.append("\r\n");
        buffers[count++] = asio::buffer(tail);
      } else {
        buffers[count++] = asio::buffer(body.data(), body.size());
      }
    }

    beast::error_code ec;
    session_.Arm(session_.clock_.Now() + session_.server_.options_.idle_timeout);
    co_await asio::async_write(session_.socket_,
                               std::span<const asio::const_buffer>(buffers.data(), count),
                               asio::redirect_error(asio::use_awaitable, ec));
    session_.Disarm();
    if (ec) {
      broken_ = true;
      co_return absl::UnavailableError(ec.message());
    }
    co_return absl::OkStatus();
  }

  asio::awaitable<absl::Status> WriteHead(HttpResponse head) override {
    if (responded_) co_return absl::FailedPreconditionError("http: reply already written");
    responded_ = true;
    streaming_ = true;
    keep_alive_ = false;
    chunked_stream_ = request_.version >= 11;
    std::string out;
    out.reserve(256);
    AppendStatusLine(out, head.status);
    for (const auto& [name, value] : head.headers) AppendField(out, name, value);
    if (chunked_stream_) out.append("Transfer-Encoding: chunked\r\n");
    if (request_.version >= 11) out.append("Connection: close\r\n");
    out.append("\r\n");
    if (!head_) AppendPiece(out, head.body);
    absl::Status sent = co_await Send(out);
    co_return sent;
  }

  asio::awaitable<absl::Status> WriteMore(std::string_view piece) override {
    if (!streaming_) co_return absl::FailedPreconditionError("http: no streamed reply");
    if (head_ || piece.empty()) co_return absl::OkStatus();
    if (broken_) co_return absl::UnavailableError("http: connection broken");
    // The piece goes out from where it is, between its chunk's framing.
    char size[24];
    const int n = chunked_stream_ ? std::snprintf(size, sizeof size, "%zx\r\n", piece.size()) : 0;
    const std::array<asio::const_buffer, 3> buffers{asio::buffer(size, static_cast<std::size_t>(n)),
                                                    asio::buffer(piece.data(), piece.size()),
                                                    asio::buffer("\r\n", chunked_stream_ ? 2 : 0)};
    beast::error_code ec;
    session_.Arm(session_.clock_.Now() + session_.server_.options_.idle_timeout);
    co_await asio::async_write(session_.socket_, buffers,
                               asio::redirect_error(asio::use_awaitable, ec));
    session_.Disarm();
    if (ec) {
      broken_ = true;
      co_return absl::UnavailableError("http: write failed");
    }
    co_return absl::OkStatus();
  }

  // Ends a streamed reply with the last chunk, when the connection still works.
  asio::awaitable<void> FinishStream() {
    if (streaming_ && chunked_stream_ && !head_ && !broken_) {
      absl::Status sent = co_await Send("0\r\n\r\n");
      (void)sent;
    }
  }

  bool responded() const { return responded_; }
  bool keep_alive() const { return keep_alive_ && !broken_; }

 private:
  struct Watch {
    bool active = true;
    std::function<void()> on_gone;
  };

  void AppendPiece(std::string& out, std::string_view piece) const {
    if (piece.empty()) return;
    if (!chunked_stream_) {
      out.append(piece);
      return;
    }
    out.append(absl::StrFormat("%x\r\n", piece.size())).append(piece).append("\r\n");
  }

  asio::awaitable<absl::Status> Send(std::string_view data) {
    if (broken_) co_return absl::UnavailableError("http: connection broken");
    const bool written = co_await session_.WriteRaw(data);
    if (!written) {
      broken_ = true;
      co_return absl::UnavailableError("http: write failed");
    }
    co_return absl::OkStatus();
  }

  // Waits until the socket turns readable: end of stream or an error means the client is gone;
  // bytes mean it pipelined its next request and is still there.
  void Arm(std::shared_ptr<Watch> watch) {
    auto& socket = session_.socket_;
    socket.async_wait(tcp::socket::wait_read, [this, watch](const beast::error_code& ec) {
      if (!watch->active) return;
      if (!ec) {
        char byte;
        ssize_t n = ::recv(session_.socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          Arm(watch);
          return;
        }
      }
      watch->active = false;
      watch->on_gone();
    });
  }

  Session& session_;
  RequestParser& parser_;
  HttpRequest request_;
  bool head_;
  bool keep_alive_ = true;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool responded_ = false;
  bool broken_ = false;
  bool streaming_ = false;
  bool chunked_stream_ = false;
  std::shared_ptr<Watch> watch_;
};

asio::awaitable<void> HttpServer::Session::Loop() {
  const HttpServerOptions& options = server_.options_;
  for (;;) {
    // Headers of one request never stay in memory past the request.
    if (buffer_.capacity() > (64 << 10) && buffer_.size() < (64 << 10)) buffer_.shrink_to_fit();

    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(options.header_limit, std::numeric_limits<std::uint32_t>::max())));
    // Bodies stream through without a cap. (Beast 1.74 compares the length with an empty limit
    // as if it were exceeded, so "no limit" is spelled as the largest one.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());

    switch (co_await ReadHeader(parser)) {
      case HeaderRead::kDone:
        break;
      case HeaderRead::kGone:
        co_return;
      case HeaderRead::kMalformed:
        co_await Refuse(400);
        co_return;
      case HeaderRead::kTooLarge:
        co_await Refuse(431);
        co_return;
      case HeaderRead::kOverBudget:
        // Not 431: this request's header may be small; what ran out is the room that all
        // unfinished headers share, which frees itself as they complete or time out.
        server_.limits_->budget.Refused();
        co_await Refuse(503);
        co_return;
      case HeaderRead::kLate:
        // Closed without a reply, as for the idle timeout: a client this slow to send its
        // header is rarely reading.
        server_.limits_->deadline.Refused();
        co_return;
    }
    first_request_ = false;

    HttpRequest request;
    request.method = parser.method_string();
    request.target = parser.target();
    request.version = parser.version() >= 11 ? 11 : 10;
    request.remote_ip = remote_ip_;
    int hosts = 0;
    request.headers.reserve(parser.fields().size());
    for (const RequestParser::Field& field : parser.fields()) {
      request.headers.emplace_back(parser.name(field), parser.value(field));
      if (field.name == beast_http::field::host) {
        ++hosts;
        request.host = std::string(parser.value(field));
      }
    }
    if (request.version >= 11 && hosts != 1) {
      unread_input_ = !parser.is_done();
      co_await WriteRaw(
          PlainReply(400, hosts == 0 ? "missing required Host header" : "too many Host headers"));
      co_return;
    }
    std::string_view absolute_host, origin_target;
    if (SplitAbsoluteTarget(request.target, absolute_host, origin_target)) {
      request.host = std::string(absolute_host);
      request.target = origin_target;
    }

    if (request.method == "OPTIONS" && request.target == "*") {
      // A question about the server itself, not about any resource.
      Exchange exchange(*this, parser, std::move(request), false);
      co_await exchange.DiscardBody();
      HttpResponse reply;
      (void)co_await exchange.Write(std::move(reply));
      if (!exchange.keep_alive()) co_return;
      continue;
    }

    Exchange exchange(*this, parser, std::move(request), parser.method() == beast_http::verb::head);
    co_await server_.handler_.ServeHTTP(exchange);
    exchange.StopWatching();
    co_await exchange.FinishStream();
    if (!exchange.responded()) {
      HttpResponse reply;
      reply.status = 500;
      (void)co_await exchange.Write(std::move(reply));
    }
    if (!exchange.keep_alive()) {
      unread_input_ = !parser.is_done();
      co_return;
    }
    co_await exchange.DiscardBody();
    if (!exchange.keep_alive()) co_return;
  }
}

// Reads until `parser` has the whole header, with the header's deadline and its share of the
// header budget. Beast's own header read grows the buffer as it likes; here each growth is taken
// from the budget before it is allocated.
asio::awaitable<HttpServer::Session::HeaderRead> HttpServer::Session::ReadHeader(
    RequestParser& parser) {
  const HttpServerOptions& options = server_.options_;
  const clock::TimePoint idle_until = clock_.Now() + options.idle_timeout;
  // A new connection has until its first header is complete; a kept-alive one waits idle for
  // its next request, which then has from its first byte.
  std::optional<clock::TimePoint> due;
  if (first_request_) due = opened_ + options.header_timeout;
  HeaderCharge charge(server_.limits_->header_budget);
  for (;;) {
    if (buffer_.size() > 0) {
      if (!due) due = clock_.Now() + options.header_timeout;
      beast::error_code ec;
      buffer_.consume(parser.put(buffer_.data(), ec));
      if (!ec && parser.is_header_done()) co_return HeaderRead::kDone;
      if (ec == beast_http::error::header_limit) co_return HeaderRead::kTooLarge;
      if (ec && ec != beast_http::error::need_more) co_return HeaderRead::kMalformed;
    }
    // The next read's room, sized as Beast sizes it, and the buffer's capacity once it is there
    // (flat_buffer doubles what it holds when it must grow).
    const std::size_t size = buffer_.size(), capacity = buffer_.capacity();
    const std::size_t room = std::min(std::max<std::size_t>(512, capacity - size),
                                      std::min<std::size_t>(64 << 10, buffer_.max_size() - size));
    if (room == 0) co_return HeaderRead::kTooLarge;
    const std::size_t grown = capacity - size >= room
                                  ? capacity
                                  : std::min(buffer_.max_size(), std::max(2 * size, size + room));
    if (!charge.GrowTo(grown)) co_return HeaderRead::kOverBudget;
    const auto space = buffer_.prepare(room);
    charge.Set(buffer_.capacity());

    Arm(due ? std::min(idle_until, *due) : idle_until);
    beast::error_code ec;
    const std::size_t n =
        co_await socket_.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
    const bool timed_out = Disarm();
    buffer_.commit(n);
    if (timed_out && due && *due <= idle_until && parser.got_some()) {
      co_return HeaderRead::kLate;
    }
    if (ec) co_return HeaderRead::kGone;  // end of stream, idle time-out, reset
  }
}

asio::awaitable<void> HttpServer::Session::Teardown() {
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (unread_input_ && !ec) {
    // Closing with unread input resets the connection and may destroy the reply in flight;
    // read what the client still sends for a moment so that it sees the reply.
    std::array<char, 16 << 10> sink;
    std::size_t drained = 0;
    Arm(clock_.Now() + std::chrono::seconds(2));
    while (drained < (4u << 20)) {
      std::size_t n = co_await socket_.async_read_some(
          asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      drained += n;
    }
    Disarm();
  }
  socket_.close(ec);
}

}  // namespace stage_wall::http
