/*
 * Dispatches HTTP requests through a route table and runs the server that feeds it. ServeHTTP
 * wraps the connection's exchange in NoStoreExchange, so the handlers' replies and the router's
 * own 404, 405 and 500 leave by one path and get the same caching rule. Start checks the port
 * against the reserved ones, then hands over to ServerOnThread, which binds before it starts its
 * thread. The table has no lock, so it must be filled before serving begins.
 */
#include "internal/web/web.h"

#include <strings.h>

#include <charconv>
#include <thread>

#include "absl/strings/str_format.h"

namespace stage_wall::web {
namespace {

using boost::asio::awaitable;
using http::HttpExchange;
using http::HttpResponse;

// The handler's view of the exchange: every reply it writes carries the no-store header.
class NoStoreExchange final : public http::ForwardingExchange {
 public:
  using ForwardingExchange::ForwardingExchange;

  awaitable<absl::Status> Write(HttpResponse response) override {
    // Set when a write is requested, not when it succeeds, so after a failed write ServeHTTP does
    // not try a second reply.
    written_ = true;
    AddNoStore(response);
    return ForwardingExchange::Write(std::move(response));
  }
  awaitable<absl::Status> WriteHead(HttpResponse head) override {
    written_ = true;
    AddNoStore(head);
    return ForwardingExchange::WriteHead(std::move(head));
  }

  bool written() const { return written_; }

 private:
  // Unless the handler chose its own caching (a representation that clients may keep and
  // revalidate).
  static void AddNoStore(HttpResponse& response) {
    for (const auto& [name, value] : response.headers) {
      // Header names are case-insensitive in HTTP, so a handler's "cache-control" counts too; 13
      // is the length of the name.
      if (name.size() == 13 && strncasecmp(name.c_str(), "Cache-Control", 13) == 0) return;
    }
    response.headers.emplace_back("Cache-Control", "no-store");
  }

  bool written_ = false;
};

std::string_view PathOf(std::string_view target) {
  // Without a '?' find gives npos, which min turns into the full length; "/healthz?probe=1" is cut
  // at 8 to "/healthz". The result views the caller's string.
  return target.substr(0, std::min(target.find('?'), target.size()));
}

}  // namespace

void Router::Handle(std::string method, std::string path, Handler handler) {
  for (Route& route : routes_) {
    if (route.method == method && route.path == path) {
      // Replacing in place keeps one route per method and path, so Allow names no method twice,
      // and keeps the route's position in that list.
      route.handler = std::move(handler);
      return;
    }
  }
  routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

awaitable<void> Router::ServeHTTP(HttpExchange& exchange) {
  NoStoreExchange reply(exchange);
  const std::string_view path = PathOf(exchange.request().target);
  std::string_view method = exchange.request().method;
  if (method == "HEAD") method = "GET";
  std::string allowed;
  for (const Route& route : routes_) {
    if (route.path != path) continue;
    if (route.method == method) {
      co_await route.handler(reply);
      if (!reply.written()) (void)co_await Reply(reply, 500, "text/plain; charset=utf-8", "");
      co_return;
    }
    // Collected in case no route fits the method: with POST then GET on one path, DELETE ends with
    // "POST, GET, HEAD".
    allowed.append(allowed.empty() ? "" : ", ").append(route.method);
    if (route.method == "GET") allowed.append(", HEAD");
  }
  // A route that matched the path but not the method has added itself, so an empty list means an
  // unknown path.
  if (allowed.empty()) {
    (void)co_await Reply(reply, 404, "text/plain; charset=utf-8", "not found\n");
    co_return;
  }
  HttpResponse response;
  response.status = 405;
  response.headers = {{"Allow", std::move(allowed)}, {"Content-Type", "text/plain; charset=utf-8"}};
  response.body = "method not allowed\n";
  (void)co_await reply.Write(std::move(response));
}

std::unique_ptr<Router> NewRouter() { return std::make_unique<Router>(); }

awaitable<absl::Status> Reply(HttpExchange& exchange, unsigned status,
                              std::string_view content_type, std::string body) {
  HttpResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", std::string(content_type));
  response.body = std::move(body);
  co_return co_await exchange.Write(std::move(response));
}

void AddHealthRoutes(Router& router) {
  router.Handle("GET", "/healthz", [](HttpExchange& exchange) -> awaitable<void> {
    (void)co_await Reply(exchange, 200, "text/plain; charset=utf-8", "ok\n");
  });
}

namespace {

class ServerOnThread final : public RunningServer {
 public:
  ServerOnThread(std::string address, http::HttpHandler& handler, clock::Clock& clock)
      : server_(std::move(address), handler, Options(clock)) {}
  ~ServerOnThread() override {
    // Shutdown comes first because join waits for Serve to return. After a failed Listen no thread
    // was started, hence the joinable check.
    server_.Shutdown();
    if (thread_.joinable()) thread_.join();
  }

  absl::Status Open(std::string_view host) {
    // Listening before the thread starts lets a bind failure reach the caller, and makes the real
    // port known for the URL when the address asked for port 0.
    if (absl::Status status = server_.Listen(); !status.ok()) return status;
    url_ = absl::StrFormat("http://%s:%d", host.empty() ? "0.0.0.0" : host, server_.port());
    thread_ = std::thread([this] { server_.Serve().IgnoreError(); });
    return absl::OkStatus();
  }

  const std::string& url() const override { return url_; }
  int port() const override { return server_.port(); }

 private:
  // Few people and probes at a time; a waiting stream holds no thread.
  static http::HttpServerOptions Options(clock::Clock& clock) {
    http::HttpServerOptions options;
    options.threads = 2;
    options.clock = &clock;
    return options;
  }

  http::HttpServer server_;
  std::string url_;
  std::thread thread_;
};

}  // namespace

absl::StatusOr<std::unique_ptr<RunningServer>> Start(std::string address,
                                                     http::HttpHandler& handler,
                                                     const std::vector<int>& reserved_ports,
                                                     clock::Clock& clock) {
  std::string_view host;
  // The last colon splits, so "[::1]:8070" gives host "[::1]" and port 8070. Port text that is not
  // wholly a number skips the reserved check and is left for Listen to judge.
  if (std::size_t colon = address.rfind(':'); colon != std::string::npos) {
    host = std::string_view(address).substr(0, colon);
    std::string_view port_text = std::string_view(address).substr(colon + 1);
    int port = -1;
    auto [end, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (err == std::errc() && end == port_text.data() + port_text.size()) {
      for (int reserved : reserved_ports) {
        if (port == reserved) {
          return absl::InvalidArgumentError(absl::StrFormat(
              "listen tcp %s: port %d is one of the service's own ports", address, port));
        }
      }
    }
  }
  std::string host_text(host);
  auto listener = std::make_unique<ServerOnThread>(address, handler, clock);
  if (absl::Status status = listener->Open(host_text); !status.ok()) return status;
  return listener;
}

}  // namespace stage_wall::web
