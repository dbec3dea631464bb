// The optional HTTP listeners, the people's and the operator's, each on an address of its own
// (never one of the service's fixed ports). `Router` maps a method and an exact path to a handler
// coroutine and adds "Cache-Control: no-store" to every reply whose handler set no Cache-Control;
// `Start` serves a router on its own threads.
//
//   std::unique_ptr<web::Router> router = web::NewRouter();
//   web::AddHealthRoutes(*router);
//   absl::StatusOr<std::unique_ptr<web::RunningServer>> web = web::Start("127.0.0.1:8070",
//   *router);
//
// Adding a route: call Handle before Start (the table is read without a lock afterwards).
//
//   router.Handle("GET", "/schedule.json",
//                 [&](http::HttpExchange& exchange) -> boost::asio::awaitable<void> {
//                   co_await web::Reply(exchange, 200, "application/json", Body());
//                 });
//
// The path is compared byte for byte with the request's path (the query is not part of it). A GET
// route also answers HEAD: the handler runs as for GET and the server sends the headers alone. A
// path with no route gets 404, a path whose routes are for other methods 405 with "Allow". A
// handler that writes no reply leaves a 500. The exchange a handler gets adds the no-store header
// to whatever it writes; every other call goes to the connection's own exchange.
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
#include "absl/status/statusor.h"
#include "internal/clock/clock.h"
#include "internal/http/server.h"

namespace stage_wall::web {

using Handler = std::function<boost::asio::awaitable<void>(http::HttpExchange&)>;

class Router final : public http::HttpHandler {
 public:
  // Adds a route for `method` (exact, upper case: "GET") and `path` (exact, "/healthz"). A later
  // route for the same method and path replaces the earlier one.
  void Handle(std::string method, std::string path, Handler handler);

  boost::asio::awaitable<void> ServeHTTP(http::HttpExchange& exchange) override;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  std::vector<Route> routes_;
};

std::unique_ptr<Router> NewRouter();

// Writes a complete reply with this body and content type. A failed write means that the client
// has gone, with nothing left to tell it: callers may drop the status.
boost::asio::awaitable<absl::Status> Reply(http::HttpExchange& exchange, unsigned status,
                                           std::string_view content_type, std::string body);

// GET /healthz: 200 "ok" for as long as the process serves.
void AddHealthRoutes(Router& router);

// A running listener: its server and the thread that serves it. Destroying it closes every
// connection and waits for the thread.
class RunningServer {
 public:
  virtual ~RunningServer() = default;
  // "http://host:port" with the bound port; every local address shows as 0.0.0.0.
  virtual const std::string& url() const = 0;
  virtual int port() const = 0;
};

// Opens `address` ("host:port", ":port" for every local address, "[::1]:port") and serves
// `handler` there until the RunningServer goes. Fails, having bound nothing, when the port is one
// of `reserved_ports` or the address cannot be opened. `handler` and `clock` (what the
// connections' deadlines run on) must outlive the listener.
absl::StatusOr<std::unique_ptr<RunningServer>> Start(std::string address,
                                                     http::HttpHandler& handler,
                                                     const std::vector<int>& reserved_ports = {},
                                                     clock::Clock& clock = clock::RealClock());

}  // namespace stage_wall::web
