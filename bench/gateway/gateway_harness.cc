// The gateway alone, in front of any stageWall server: for load runs before (or beside) the
// service's own wiring.
//
//   gateway_harness --target 127.0.0.1:18081 --listen :18091 [--threads 4]
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/gateway/gateway.h"
#include "internal/logging/log.h"

int main(int argc, char** argv) {
  std::string target = "127.0.0.1:18081", listen = ":18091";
  int threads = stage_wall::gateway::HttpServerOptions{}.threads;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--target"))
      target = argv[i + 1];
    else if (!std::strcmp(argv[i], "--listen"))
      listen = argv[i + 1];
    else if (!std::strcmp(argv[i], "--threads"))
      threads = std::atoi(argv[i + 1]);
  }
  using namespace stage_wall;
  logging::RouteGrpcLogs();
  auto conn = gateway::Dial(target);
  if (!conn.ok()) {
    logging::Printf("Failed to dial server: %s", std::string(conn.status().message()));
    return 1;
  }
  auto mux = gateway::NewServeMux();
  if (absl::Status s = gateway::RegisterStageWallHandler({}, *mux, *conn); !s.ok()) {
    logging::Printf("Failed to register gateway: %s", std::string(s.message()));
    return 1;
  }
  gateway::HttpServerOptions options;
  options.threads = threads;
  gateway::HttpServer server(listen, *mux, options);
  logging::Printf("Serving gRPC-Gateway on http://%s (to %s, %d threads)", listen, target, threads);
  absl::Status s = server.ListenAndServe();
  logging::Print(std::string(s.message()));
  return 1;
}
