// The gateway alone, in front of any stageWall server: for load runs before (or beside) the
// service's own wiring.
//
//   gateway_harness --target 127.0.0.1:18081 --listen :18091 [--threads 4]
//                   [--ping-slots N] [--days-slots N]   (calls each route keeps in flight)
//   gateway_harness --listen :18091 --http-only 1   (answers {} itself: the HTTP layer's ceiling)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/gateway/gateway.h"
#include "internal/logging/log.h"

namespace {

// Parses flag and value pairs, then serves HTTP in one of two ways. With a nonzero `--http-only`,
// each request gets the same `{}` from the handler here, and the target is never dialed. Otherwise
// it dials the target, registers the stageWall handler on a mux over that connection, and serves
// the mux. Both ways block in ListenAndServe and exit with 1 once it returns.
class Fixed final : public stage_wall::http::HttpHandler {
 public:
  boost::asio::awaitable<void> ServeHTTP(stage_wall::http::HttpExchange& exchange) override {
    co_await exchange.DiscardBody();
    stage_wall::http::HttpResponse response;
    response.headers.emplace_back("Content-Type", "application/json");
    response.body = "{}";
    (void)co_await exchange.Write(std::move(response));
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string target = "127.0.0.1:18081", listen = ":18091";
  // Taken from the server's own options, so a run without `--threads` uses the server's default
  // count.
  int threads = stage_wall::http::HttpServerOptions{}.threads;
  bool http_only = false;
  stage_wall::gateway::ServeMuxOptions mux_options;
  // Steps over pairs: an unknown flag is skipped along with its value, a repeated one keeps its
  // last value, and a trailing flag without a value is ignored. With `--listen :18091 --threads`,
  // argc is 4, so the loop stops at i = 3 and `threads` keeps its default.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--target"))
      target = argv[i + 1];
    else if (!std::strcmp(argv[i], "--listen"))
      listen = argv[i + 1];
    else if (!std::strcmp(argv[i], "--threads"))
      threads = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--ping-slots"))
      mux_options.ping_calls_in_flight = std::strtoul(argv[i + 1], nullptr, 10);
    else if (!std::strcmp(argv[i], "--days-slots"))
      mux_options.get_days_calls_in_flight = std::strtoul(argv[i + 1], nullptr, 10);
    else if (!std::strcmp(argv[i], "--http-only"))
      http_only = std::atoi(argv[i + 1]) != 0;
  }
  using namespace stage_wall;
  logging::RouteGrpcLogs();
  if (http_only) {
    // Declared before `server`, which is given it by reference, so it is destroyed after the
    // server.
    Fixed fixed;
    http::HttpServerOptions options;
    options.threads = threads;
    http::HttpServer server(listen, fixed, options);
    logging::Printf("Serving fixed replies on http://%s (%d threads)", listen, threads);
    logging::Print(std::string(server.ListenAndServe().message()));
    return 1;
  }
  auto conn = gateway::Dial(target);
  if (!conn.ok()) {
    logging::Printf("Failed to dial server: %s", std::string(conn.status().message()));
    return 1;
  }
  auto mux = gateway::NewServeMux(mux_options);
  // Routes are registered before the server is built, so a failure here exits without listening.
  if (absl::Status s = gateway::RegisterStageWallHandler({}, *mux, *conn); !s.ok()) {
    logging::Printf("Failed to register gateway: %s", std::string(s.message()));
    return 1;
  }
  http::HttpServerOptions options;
  options.threads = threads;
  http::HttpServer server(listen, *mux, options);
  logging::Printf("Serving gRPC-Gateway on http://%s (to %s, %d threads)", listen, target, threads);
  absl::Status s = server.ListenAndServe();
  logging::Print(std::string(s.message()));
  return 1;
}
