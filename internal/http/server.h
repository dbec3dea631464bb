// The gateway's HTTP/1.1 server: plain TCP, one coroutine per connection, a small pool of threads
// each running an event loop of its own (connections are dealt out round-robin, so no loop wakes
// another's thread through a shared queue), persistent connections, request bodies streamed and
// thrown away. It knows nothing about gRPC; every parsed request goes to one HttpHandler.
//
//   HttpServer server(":8090", handler);
//   absl::Status status = server.ListenAndServe();  // returns only on failure
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>
//
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "absl/status/status.h"

namespace stage_wall::http {

class HttpServerLimits;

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

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  virtual boost::asio::awaitable<void> ServeHTTP(HttpExchange& exchange) = 0;
};

struct HttpServerOptions {
  // A connection without a request in progress, or whose client stops sending or reading for
  // this long, is closed.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(3);
  // A request's header must be complete this long after its first byte arrived (the first
  // request of a connection: after the connection opened), or the connection is closed.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(60);
  // Requests whose start line and header fields together exceed this get 431.
  std::size_t header_limit = 1 << 20;
  // What the buffers of all unfinished request headers together may hold; a request that would
  // need more gets 503.
  std::size_t header_budget = 64 << 20;
  // Connections beyond this many open ones are closed as soon as they are accepted.
  std::size_t max_connections = 10000;
  int threads = 4;
};

class HttpServer {
 public:
  // `address` is "host:port"; an empty host means every local address, port 0 an ephemeral one.
  HttpServer(std::string address, HttpHandler& handler, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listen then Serve.
  absl::Status ListenAndServe();
  // Opens the listening socket (SO_REUSEADDR).
  absl::Status Listen();
  // The bound port, after Listen.
  int port() const { return port_; }
  // Connections open now, and the bytes that their unfinished request headers hold.
  std::size_t open_connections() const;
  std::size_t header_bytes_held() const;
  // Serves until Shutdown; returns an error describing why serving ended.
  absl::Status Serve();
  // Serves an already connected stream socket (one end of a socket pair, an inherited
  // descriptor) like an accepted connection, and takes ownership of `fd`. Safe from any thread.
  void ServeConnection(int fd);
  // Stops accepting, closes every connection (cancelling calls in progress) and makes Serve
  // return once the connections are gone. Safe from any thread.
  void Shutdown();

  class Session;

 private:
  boost::asio::awaitable<void> Accept();
  boost::asio::io_context& NextLoop();
  void Start(boost::asio::ip::tcp::socket socket);
  void Forget(Session* session);

  std::string address_;
  HttpHandler& handler_;
  HttpServerOptions options_;
  // One event loop per thread; each connection stays on one loop, so its handlers never race.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_;
  std::atomic<std::size_t> next_loop_ = 0;
  // After the loops: its timers go before them.
  std::unique_ptr<HttpServerLimits> limits_;
  struct Listener;
  std::unique_ptr<Listener> listener_;
  int port_ = 0;

  // Open connections, so that Shutdown can close them. Touched on connect, close and shutdown.
  mutable std::mutex sessions_mu_;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
  bool shut_down_ = false;
};

}  // namespace stage_wall::http
