#include "internal/http/http_server.h"

// Beast 1.74's parser returns boost::none in a way that GCC 12 flags as maybe-uninitialized once
// sanitizers change its inlining.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <optional>
#include <span>

#include "absl/strings/str_format.h"
#include "internal/http/http_limits.h"
#include "internal/net/listener.h"
#include "internal/text/case.h"
#include "internal/text/http_token.h"

namespace stage_wall::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = beast::http;
using tcp = asio::ip::tcp;

// A request parser that keeps the start line and the header fields in one buffer of its own and
// hands body pieces to a sink as they arrive, keeping none of them. Beast's own message type
// cannot hold a field name or value of 64 KiB or more (it throws); here a field is bounded only
// by the header limit, and nothing throws but a failed allocation.
class RequestParser final : public beast_http::basic_parser<true> {
 public:
  struct Field {
    beast_http::field name;
    std::size_t name_at, name_size, value_at, value_size;
  };

  // Valid once the header is parsed, for as long as the parser lives.
  beast_http::verb method() const { return method_; }
  std::string_view method_string() const { return Text(method_at_, method_size_); }
  std::string_view target() const { return Text(target_at_, target_size_); }
  int version() const { return version_; }
  const std::vector<Field>& fields() const { return fields_; }
  std::string_view name(const Field& f) const { return Text(f.name_at, f.name_size); }
  std::string_view value(const Field& f) const { return Text(f.value_at, f.value_size); }
  // The first value of `name`, or empty.
  std::string_view operator[](beast_http::field name) const {
    for (const Field& f : fields_) {
      if (f.name == name) return value(f);
    }
    return {};
  }

  // Where body pieces go while a body is read; null drops them.
  void set_sink(const std::function<void(std::string_view)>* sink) { sink_ = sink; }

 private:
  std::string_view Text(std::size_t at, std::size_t size) const {
    return std::string_view(text_).substr(at, size);
  }
  std::size_t Keep(beast::string_view s) {
    std::size_t at = text_.size();
    text_.append(s.data(), s.size());
    return at;
  }
  void Put(beast::string_view piece) {
    if (sink_ && *sink_) (*sink_)(std::string_view(piece.data(), piece.size()));
  }

  void on_request_impl(beast_http::verb method, beast::string_view method_str,
                       beast::string_view target, int version, beast::error_code& ec) override {
    ec = {};
    method_ = method;
    method_at_ = Keep(method_str);
    method_size_ = method_str.size();
    target_at_ = Keep(target);
    target_size_ = target.size();
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = {}; }
  void on_field_impl(beast_http::field name, beast::string_view name_string,
                     beast::string_view value, beast::error_code& ec) override {
    ec = {};
    // Fields of a chunked body's trailer section are read and dropped.
    if (header_done_) return;
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    Field f{name, Keep(name_string), name_string.size(), 0, value.size()};
    f.value_at = Keep(value);
    fields_.push_back(f);
  }
  void on_header_impl(beast::error_code& ec) override {
    ec = {};
    header_done_ = true;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code& ec) override {
    ec = {};
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    ec = {};
    Put(body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code& ec) override {
    ec = {};
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code& ec) override {
    ec = {};
    Put(body);
    return body.size();
  }
  void on_finish_impl(beast::error_code& ec) override { ec = {}; }

  std::string text_;
  std::vector<Field> fields_;
  beast_http::verb method_ = beast_http::verb::unknown;
  std::size_t method_at_ = 0, method_size_ = 0, target_at_ = 0, target_size_ = 0;
  int version_ = 11;
  bool header_done_ = false;
  const std::function<void(std::string_view)>* sink_ = nullptr;
};

using Parser = RequestParser;

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

// "Sun, 06 Nov 1994 08:49:37 GMT", formatted once per second per thread.
std::string_view HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached = -1;
  thread_local char text[32];
  thread_local std::size_t size = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                          tm.tm_hour, tm.tm_min, tm.tm_sec);
    size = n > 0 ? static_cast<std::size_t>(n) : 0;
    cached = now;
  }
  return {text, size};
}

std::string_view ReasonPhrase(unsigned status) {
  if (status == 499) return "Client Closed Request";
  std::string_view reason = View(beast_http::obsolete_reason(beast_http::int_to_status(status)));
  if (reason.empty() || reason.front() == '<') return "Unknown";
  return reason;
}

// Appends "name: value\r\n"; line breaks in a value would end the header early, so they become
// blanks, and a name that is not a token is never written.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  if (!text::IsToken(name)) return;
  out.append(name).append(": ");
  for (char c : value) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
  out.append("\r\n");
}

void AppendStatusLine(std::string& out, unsigned status) {
  out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(ReasonPhrase(status));
  out.append("\r\nDate: ").append(HttpDate()).append("\r\n");
}

// A plain-text reply of the server layer itself for requests that never reach the handler.
std::string PlainReply(unsigned status, std::string_view detail = {}) {
  std::string body = std::to_string(status);
  body.append(" ").append(ReasonPhrase(status));
  if (!detail.empty()) body.append(": ").append(detail);
  std::string out;
  AppendStatusLine(out, status);
  out.append("Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ");
  out.append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  return out;
}

// "http://host:port/path?q" (absolute form) -> host "host:port", target "/path?q".
bool SplitAbsoluteTarget(std::string_view target, std::string_view& host, std::string_view& rest) {
  std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view scheme = target.substr(0, scheme_end);
  if (!text::EqualsIgnoreCase(scheme, "http") && !text::EqualsIgnoreCase(scheme, "https")) {
    return false;
  }
  std::string_view after = target.substr(scheme_end + 3);
  std::size_t path_start = after.find_first_of("/?");
  host = after.substr(0, path_start);
  rest = path_start == std::string_view::npos ? std::string_view("/") : after.substr(path_start);
  return true;
}

// Runs `loop` until it has no more work. A handler that throws (a failed allocation, a library
// fault outside any session's own code) loses only the operation it was part of; the loop goes on
// with the others.
void Run(asio::io_context& loop) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (...) {
    }
  }
}

std::string RemoteIp(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

}  // namespace

struct HttpServer::Listener {
  explicit Listener(asio::io_context& ioc) : loop(ioc.get_executor()), acceptor(loop) {}
  asio::io_context::executor_type loop;
  tcp::acceptor acceptor;
};

// One TCP connection: reads requests one after another and hands each to the handler.
class HttpServer::Session : public std::enable_shared_from_this<HttpServer::Session> {
 public:
  Session(tcp::socket socket, HttpServer& server)
      : server_(server),
        stream_(std::move(socket)),
        buffer_(BufferLimit(server.options_)),
        opened_(std::chrono::steady_clock::now()) {
    beast::error_code ec;
    tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ip_ = RemoteIp(peer);
  }
  ~Session() { server_.Forget(this); }

  asio::any_io_executor executor() { return stream_.get_executor(); }

  // Runs on the connection's loop.
  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  static asio::awaitable<void> Run(std::shared_ptr<Session> self) {
    try {
      co_await self->Loop();
    } catch (...) {
      // A failed allocation or a library fault ends this connection only.
    }
    co_await self->Teardown();
  }

 private:
  class Exchange;

  // How reading a request's header ended.
  enum class HeaderRead { kDone, kGone, kMalformed, kTooLarge, kOverBudget, kLate };

  asio::awaitable<void> Loop();
  asio::awaitable<HeaderRead> ReadHeader(Parser& parser);
  // Answers a request refused before its header was read whole, and frees what its header held.
  asio::awaitable<void> Refuse(unsigned status) {
    unread_input_ = true;
    buffer_.clear();
    buffer_.shrink_to_fit();
    co_await WriteRaw(PlainReply(status));
  }
  asio::awaitable<void> Teardown();
  asio::awaitable<bool> WriteRaw(std::string_view data) {
    beast::error_code ec;
    stream_.expires_after(server_.options_.idle_timeout);
    co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // What the connection's input buffer may hold: a whole header section, or a chunk-size line or
  // trailer section that is still incomplete. Input that outgrows it ends the connection.
  static std::size_t BufferLimit(const HttpServerOptions& options) {
    return options.header_limit + (64 << 10);
  }

  HttpServer& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::string remote_ip_;
  const std::chrono::steady_clock::time_point opened_;
  bool first_request_ = true;
  bool unread_input_ = false;  // a reply was sent while the client may still be sending
};

class HttpServer::Session::Exchange final : public HttpExchange {
 public:
  Exchange(Session& session, Parser& parser, HttpRequest request, bool head)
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
      session_.stream_.expires_after(session_.server_.options_.idle_timeout);
      co_await beast_http::async_read_some(session_.stream_, session_.buffer_, parser_,
                                           asio::redirect_error(asio::use_awaitable, ec));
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
    session_.stream_.socket().cancel(ec);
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
    session_.stream_.expires_after(session_.server_.options_.idle_timeout);
    co_await asio::async_write(session_.stream_,
                               std::span<const asio::const_buffer>(buffers.data(), count),
                               asio::redirect_error(asio::use_awaitable, ec));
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
    session_.stream_.expires_after(session_.server_.options_.idle_timeout);
    co_await asio::async_write(session_.stream_, buffers,
                               asio::redirect_error(asio::use_awaitable, ec));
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
    auto& socket = session_.stream_.socket();
    socket.async_wait(tcp::socket::wait_read, [this, watch](const beast::error_code& ec) {
      if (!watch->active) return;
      if (!ec) {
        char byte;
        ssize_t n =
            ::recv(session_.stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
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
  Parser& parser_;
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

    Parser parser;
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
asio::awaitable<HttpServer::Session::HeaderRead> HttpServer::Session::ReadHeader(Parser& parser) {
  using Clock = std::chrono::steady_clock;
  const HttpServerOptions& options = server_.options_;
  const Clock::time_point idle_until = Clock::now() + options.idle_timeout;
  // A new connection has until its first header is complete; a kept-alive one waits idle for
  // its next request, which then has from its first byte.
  std::optional<Clock::time_point> due;
  if (first_request_) due = opened_ + options.header_timeout;
  HeaderCharge charge(server_.limits_->header_budget);
  for (;;) {
    if (buffer_.size() > 0) {
      if (!due) due = Clock::now() + options.header_timeout;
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

    stream_.expires_at(due ? std::min(idle_until, *due) : idle_until);
    beast::error_code ec;
    const std::size_t n =
        co_await stream_.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
    buffer_.commit(n);
    if (ec == beast::error::timeout && due && *due <= idle_until && parser.got_some()) {
      co_return HeaderRead::kLate;
    }
    if (ec) co_return HeaderRead::kGone;  // end of stream, idle time-out, reset
  }
}

asio::awaitable<void> HttpServer::Session::Teardown() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (unread_input_ && !ec) {
    // Closing with unread input resets the connection and may destroy the reply in flight;
    // read what the client still sends for a moment so that it sees the reply.
    std::array<char, 16 << 10> sink;
    std::size_t drained = 0;
    stream_.expires_after(std::chrono::seconds(2));
    while (drained < (4u << 20)) {
      std::size_t n = co_await stream_.async_read_some(
          asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      drained += n;
    }
  }
  stream_.close();
}

HttpServer::HttpServer(std::string address, HttpHandler& handler, HttpServerOptions options)
    : address_(std::move(address)),
      handler_(handler),
      options_(options),
      loops_(static_cast<std::size_t>(std::max(1, options.threads))) {
  for (auto& loop : loops_) loop = std::make_unique<asio::io_context>(1);
  limits_ = std::make_unique<HttpServerLimits>(loops_[0]->get_executor(), address_, options_);
}

HttpServer::~HttpServer() = default;

absl::Status HttpServer::ListenAndServe() {
  if (absl::Status status = Listen(); !status.ok()) return status;
  return Serve();
}

absl::Status HttpServer::Listen() {
  auto fail = [&](std::string_view op, const beast::error_code& ec) {
    std::string why = ec.message();
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return absl::UnavailableError(absl::StrFormat("listen tcp %s: %s: %s", address_, op, why));
  };
  std::size_t colon = address_.rfind(':');
  if (colon == std::string::npos) {
    return absl::InvalidArgumentError(
        absl::StrFormat("listen tcp %s: address %s: missing port in address", address_, address_));
  }
  std::string host = address_.substr(0, colon);
  std::string port_text = address_.substr(colon + 1);
  unsigned port = 0;
  auto [end, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (err != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return absl::InvalidArgumentError(
        absl::StrFormat("listen tcp %s: unknown port %s", address_, port_text));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  listener_ = std::make_unique<Listener>(*loops_[0]);
  tcp::acceptor& acceptor = listener_->acceptor;
  beast::error_code ec;
  net::Opened opened;
  if (host.empty()) {
    opened = net::ListenEverywhere(static_cast<uint16_t>(port));
  } else {
    asio::ip::address address =
        asio::ip::make_address(host == "localhost" ? std::string("127.0.0.1") : host, ec);
    if (ec) {
      return absl::InvalidArgumentError(
          absl::StrFormat("listen tcp %s: invalid host %s", address_, host));
    }
    tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    opened = net::ListenOn(*endpoint.data(), static_cast<socklen_t>(endpoint.size()));
  }
  if (opened.fd < 0) {
    return fail(opened.step, beast::error_code(opened.error, boost::system::system_category()));
  }
  acceptor.assign(opened.family == AF_INET6 ? tcp::v6() : tcp::v4(), opened.fd, ec);
  if (ec) {
    ::close(opened.fd);
    return fail("socket", ec);
  }
  port_ = acceptor.local_endpoint(ec).port();
  return absl::OkStatus();
}

asio::awaitable<void> HttpServer::Accept() {
  tcp::acceptor& acceptor = listener_->acceptor;
  asio::steady_timer pause(listener_->loop);
  for (;;) {
    tcp::socket socket(NextLoop());
    beast::error_code ec;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or memory, or an aborted handshake: wait a little and go on.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    Start(std::move(socket));
  }
}

asio::io_context& HttpServer::NextLoop() {
  return *loops_[next_loop_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void HttpServer::Start(tcp::socket socket) {
  bool full;
  {
    std::lock_guard lock(sessions_mu_);
    full = sessions_.size() >= options_.max_connections && !shut_down_;
  }
  if (full) {
    // Closed at once rather than left in the listen queue, where it would wait unanswered.
    limits_->connections.Refused();
    return;
  }
  auto session = std::make_shared<Session>(std::move(socket), *this);
  bool closing;
  {
    std::lock_guard lock(sessions_mu_);
    closing = shut_down_;
    sessions_.emplace(session.get(), session);
  }
  if (closing) asio::post(session->executor(), [session] { session->Close(); });
  asio::co_spawn(session->executor(), Session::Run(session), asio::detached);
}

void HttpServer::ServeConnection(int fd) {
  tcp::socket socket(NextLoop());
  beast::error_code ec;
  // Asio takes the protocol only as the address family; the descriptor is served as it is.
  socket.assign(tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  Start(std::move(socket));
}

std::size_t HttpServer::open_connections() const {
  std::lock_guard lock(sessions_mu_);
  return sessions_.size();
}

std::size_t HttpServer::header_bytes_held() const { return limits_->header_budget.held(); }

void HttpServer::Forget(Session* session) {
  std::lock_guard lock(sessions_mu_);
  sessions_.erase(session);
}

absl::Status HttpServer::Serve() {
  if (!listener_ || !listener_->acceptor.is_open()) {
    return absl::FailedPreconditionError("http: Serve called without a listening socket");
  }
  {
    std::lock_guard lock(sessions_mu_);
    if (!shut_down_) {
      // A loop without connections must not end: it may be handed one later.
      for (auto& loop : loops_) keep_.push_back(asio::make_work_guard(*loop));
    }
  }
  asio::co_spawn(listener_->loop, Accept(), asio::detached);
  std::vector<std::jthread> pool;
  for (std::size_t i = 1; i < loops_.size(); ++i) pool.emplace_back([this, i] { Run(*loops_[i]); });
  Run(*loops_[0]);
  pool.clear();
  return absl::CancelledError("http: Server closed");
}

void HttpServer::Shutdown() {
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(sessions_mu_);
    shut_down_ = true;
    keep_.clear();
    for (auto& [raw, weak] : sessions_) {
      if (std::shared_ptr<Session> session = weak.lock()) open.push_back(std::move(session));
    }
  }
  limits_->Stop();
  if (listener_) {
    asio::post(listener_->loop, [this] {
      beast::error_code ec;
      listener_->acceptor.close(ec);
    });
  }
  // Outside the lock: the last reference to a session may go here, and its destructor locks.
  for (auto& session : open) {
    asio::post(session->executor(), [session] { session->Close(); });
  }
}

}  // namespace stage_wall::http
