// The HTTP/1.1 server that the gateway and the web listeners serve on: plain TCP, one coroutine per
// connection, a small pool of threads each running an event loop of its own (connections are dealt
// out round-robin, so no loop wakes another's thread through a shared queue), persistent
// connections, request bodies streamed and thrown away. Every parsed request goes to one
// HttpHandler.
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
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "absl/status/status.h"
#include "internal/clock/clock.h"
#include "internal/http/exchange.h"

namespace stage_wall::http {

class HttpServerLimits;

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
  // What the connections' deadlines, the accept loop's pause and the refusal logs run on; it must
  // outlive the server.
  clock::Clock* clock = &clock::RealClock();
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
  // Serves until Shutdown; returns an error describing why serving ended.
  absl::Status Serve();
  // Stops accepting, closes every connection (cancelling calls in progress) and makes Serve
  // return once the connections are gone. Safe from any thread.
  void Shutdown();

 private:
  friend class HttpServerPeer;  // tests' access, internal/http/server_testing.h
  class Session;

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
