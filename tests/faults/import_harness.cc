// The service's import path on a short rhythm, for fault tests: the real downloader, date parser,
// store and import loop, optionally with the gRPC API on an ephemeral port. Runs until killed.
//
//   import_harness origin=http://127.0.0.1:PORT file=PATH period_ms=20 [connect_ms=N idle_ms=N
//                  total_ms=N max_body=BYTES] [fsize_limit=BYTES] [grpc=1]
//
// fsize_limit sets RLIMIT_FSIZE with SIGXFSZ ignored, so that a write past it fails with EFBIG
// instead of killing the process. With grpc=1 the line "Serving gRPC on 0.0.0.0:<port>" names
// the port before the first cycle.
#include <grpcpp/server_builder.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/api/server.h"
#include "internal/api/services.h"
#include "internal/dates/parser.h"
#include "internal/importer/service.h"
#include "internal/logging/log.h"
#include "internal/sheet/parser.h"
#include "internal/store/service.h"
#include "tests/support/settings.h"

namespace {

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "import_harness: %s\n", why);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace stage_wall;
  std::map<std::string, std::string> opts;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    size_t eq = arg.find('=');
    if (eq == std::string::npos) Usage("arguments are key=value");
    opts[arg.substr(0, eq)] = arg.substr(eq + 1);
  }
  auto number = [&](const char* key, long long fallback) {
    auto it = opts.find(key);
    return it == opts.end() ? fallback : std::atoll(it->second.c_str());
  };
  if (!opts.contains("origin") || !opts.contains("file")) Usage("origin= and file= are required");

  if (long long limit = number("fsize_limit", 0); limit > 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit r{.rlim_cur = static_cast<rlim_t>(limit), .rlim_max = static_cast<rlim_t>(limit)};
    if (::setrlimit(RLIMIT_FSIZE, &r) != 0) Usage("setrlimit failed");
  }
  logging::RouteGrpcLogs();

  auto storage = store::NewScheduleStorage(opts["file"]);
  sheet::DownloadLimits limits;
  limits.connect_timeout = absl::Milliseconds(number("connect_ms", 1000));
  limits.idle_timeout = absl::Milliseconds(number("idle_ms", 1000));
  limits.total_timeout = absl::Milliseconds(number("total_ms", 2000));
  limits.max_body_bytes = static_cast<size_t>(number("max_body", 8 << 20));
  auto import = importer::NewScheduleParser(
      sheet::NewGoogleTableScheduleParser(opts["origin"], limits), dates::NewDateParser(), storage,
      std::string(support::kSheetURL), std::chrono::milliseconds(number("period_ms", 20)));

  std::unique_ptr<api::Server> server;
  grpc::Server* grpc_server = nullptr;
  std::thread serving;
  if (number("grpc", 0) != 0) {
    absl::StatusOr<api::ListeningSocket> lis = api::Listen(0);
    if (!lis.ok()) Usage("cannot listen");
    server = api::NewServer(api::NewServices(storage));
    grpc::ServerBuilder builder;
    grpc_server = server->BuildAndStart(builder);  // owned by `server`
    if (grpc_server == nullptr) Usage("gRPC server failed to start");
    logging::Printf("Serving gRPC on 0.0.0.0:%d", lis->port());
    serving = std::thread([grpc_server, lis = *std::move(lis)] {
      absl::Status ended = api::Serve(*grpc_server, lis);
      logging::Print(std::string(ended.message()));
      std::_Exit(1);
    });
  }

  std::stop_source never;  // the process ends only by a signal
  import->Run(never.get_token());
  return 1;
}
