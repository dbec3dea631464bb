// What a handler of the HTTP/1.1 server sees: one parsed request, the reply it writes, and the
// exchange between the two on one connection. Handlers implement HttpHandler; HttpServer
// (internal/http/server.h) calls them.
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>
//
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"

namespace stage_wall::http {

// One request as the handler sees it. Views point into the connection's parser and stay valid
// until the exchange ends.
struct HttpRequest {
  std::string_view method;  // exactly as received ("GET", "get", ...)
  std::string_view target;  // the request target as received, query included
  unsigned version = 11;    // 10 or 11
  // Header fields in the order received, names as the client spelled them.
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  std::string remote_ip;  // the client's address without the port
  std::string host;       // the authority the request was sent to (Host, or absolute target)
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A complete reply. The server adds Date, framing and Connection headers.
struct HttpResponse {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  // When set, sent in place of `body` without a copy (a body many replies share).
  std::shared_ptr<const std::string> shared_body;
  // Send the body with chunked transfer encoding followed by `trailers` (HTTP/1.1 only; an
  // HTTP/1.0 client gets the body delimited by the end of the connection and no trailers).
  bool chunked = false;
  HeaderList trailers;
  bool close = false;  // close the connection after this reply
};

// The handler's view of one request on a connection. Every method must be called from the
// handler's own coroutine.
class HttpExchange {
 public:
  virtual ~HttpExchange() = default;
  virtual const HttpRequest& request() const = 0;
  // Reads the rest of the request body piece by piece, hands each piece to `on_chunk` (if set)
  // and throws it away. Read errors end it quietly (the connection is closed after the reply).
  virtual boost::asio::awaitable<void> ReadBody(std::function<void(std::string_view)> on_chunk) = 0;
  boost::asio::awaitable<void> DiscardBody() { return ReadBody({}); }
  // Calls `on_gone` (once, on the connection's executor) if the client closes or resets the
  // connection before StopWatching. Used to cancel work nobody will receive.
  virtual void WatchDisconnect(std::function<void()> on_gone) = 0;
  virtual void StopWatching() = 0;
  // Sends the reply. At most one per exchange.
  virtual boost::asio::awaitable<absl::Status> Write(HttpResponse response) = 0;
  // Starts a reply whose body follows piece by piece through WriteMore, for streams that last
  // (Server-Sent Events): chunked for HTTP/1.1, delimited by the end of the connection for
  // HTTP/1.0. The connection closes when the handler returns. `head.body` is the first piece.
  // Instead of Write, at most once.
  virtual boost::asio::awaitable<absl::Status> WriteHead(HttpResponse head) = 0;
  // Sends one more piece of a streamed body at once. An error means the client is gone.
  virtual boost::asio::awaitable<absl::Status> WriteMore(std::string_view piece) = 0;
};

// An exchange that hands every call on to `inner`: the base of decorators, which override only
// what they change and call the base for the rest.
//
//   awaitable<absl::Status> Write(HttpResponse response) override {  // in a subclass
//     response.headers.emplace_back("X-Seen", "1");
//     return ForwardingExchange::Write(std::move(response));
//   }
class ForwardingExchange : public HttpExchange {
 public:
  explicit ForwardingExchange(HttpExchange& inner) : inner_(inner) {}

  const HttpRequest& request() const override { return inner_.request(); }
  boost::asio::awaitable<void> ReadBody(std::function<void(std::string_view)> on_chunk) override {
    return inner_.ReadBody(std::move(on_chunk));
  }
  void WatchDisconnect(std::function<void()> on_gone) override {
    inner_.WatchDisconnect(std::move(on_gone));
  }
  void StopWatching() override { inner_.StopWatching(); }
  boost::asio::awaitable<absl::Status> Write(HttpResponse response) override {
    return inner_.Write(std::move(response));
  }
  boost::asio::awaitable<absl::Status> WriteHead(HttpResponse head) override {
    return inner_.WriteHead(std::move(head));
  }
  boost::asio::awaitable<absl::Status> WriteMore(std::string_view piece) override {
    return inner_.WriteMore(piece);
  }

 private:
  HttpExchange& inner_;
};

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  virtual boost::asio::awaitable<void> ServeHTTP(HttpExchange& exchange) = 0;
};

}  // namespace stage_wall::http
