// One connection of the HTTP server: the loop that reads requests one after another, hands each to
// the handler through an exchange and writes its reply, with the connection's deadlines (idle, the
// header's, the drain before close). Only the server's own sources include this.
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>
//
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/http/parse.h"
#include "internal/http/reply.h"
#include "internal/http/server.h"

namespace stage_wall::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One TCP connection: reads requests one after another and hands each to the handler.
class HttpServer::Session : public std::enable_shared_from_this<HttpServer::Session> {
 public:
  Session(tcp::socket socket, HttpServer& server);
  ~Session();

  asio::any_io_executor executor() { return stream_.get_executor(); }

  // Runs on the connection's loop.
  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  // Serves the connection until it ends, then closes it.
  static asio::awaitable<void> Run(std::shared_ptr<Session> self);

 private:
  class Exchange;

  // How reading a request's header ended.
  enum class HeaderRead { kDone, kGone, kMalformed, kTooLarge, kOverBudget, kLate };

  asio::awaitable<void> Loop();
  asio::awaitable<HeaderRead> ReadHeader(RequestParser& parser);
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

}  // namespace stage_wall::http
