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
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/clock/clock.h"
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

  asio::any_io_executor executor() { return socket_.get_executor(); }

  // Runs on the connection's loop.
  void Close() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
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
    Arm(clock_.Now() + server_.options_.idle_timeout);
    co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    Disarm();
    co_return !ec;
  }

  // The deadline of the socket operations between Arm and Disarm: if it comes first, the socket
  // is closed, so that the operation pending then fails. Disarm says whether it came.
  void Arm(clock::TimePoint due);
  bool Disarm() {
    ++armed_;
    timer_->Cancel();
    return std::exchange(timed_out_, false);
  }

  // What the connection's input buffer may hold: a whole header section, or a chunk-size line or
  // trailer section that is still incomplete. Input that outgrows it ends the connection.
  static std::size_t BufferLimit(const HttpServerOptions& options) {
    return options.header_limit + (64 << 10);
  }

  HttpServer& server_;
  clock::Clock& clock_;
  tcp::socket socket_;
  const std::unique_ptr<clock::Timer> timer_;
  std::uint64_t armed_ = 0;  // counts the Arm and Disarm calls, so a stale expiry is ignored
  bool timed_out_ = false;
  beast::flat_buffer buffer_;
  std::string remote_ip_;
  const clock::TimePoint opened_;
  bool first_request_ = true;
  bool unread_input_ = false;  // a reply was sent while the client may still be sending
};

}  // namespace stage_wall::http
