// The stage_wall process: binds the gRPC port first, builds every component once, wires them and
// serves until a server fails. No arguments, no signal handlers, no orderly shutdown.
#include <grpcpp/server_builder.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "cmd/stage_wall/settings.h"
#include "internal/app/server.h"
#include "internal/config/config.h"
#include "internal/gateway/gateway.h"
#include "internal/logging/log.h"
#include "internal/modules/data_parser/parser.h"
#include "internal/modules/date_parser/parser.h"
#include "internal/services/schedule_parser/service.h"
#include "internal/services/schedule_storage/service.h"
#include "internal/services/services.h"

namespace {

constexpr uint16_t kGrpcPort = 8080;
constexpr std::chrono::seconds kImportPeriod(15);

// One line, then exit status 1 at once: no destructors, no waiting for other threads.
[[noreturn]] void Fatal(std::string_view line) {
  stage_wall::logging::Print(line);
  std::_Exit(1);
}

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
  using namespace stage_wall;
  // glibc gives each allocating thread an arena of its own (up to 8 per core), and each arena
  // keeps what its thread freed. Under load gRPC runs ~55 threads; their arenas held ~30 MB
  // beyond the heap's own peak. One arena per two cores measured the same throughput.
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(4u, std::thread::hardware_concurrency() / 2)));
  // The system's abseil is built with its debug checks, and gRPC's locks (absl::Mutex) then
  // keep a lock graph for deadlock detection behind one global lock: a cost on every call.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  logging::RouteGrpcLogs();

  // The port is taken before anything else exists, so a second instance changes nothing.
  absl::StatusOr<app::Listener> lis = app::Listen(kGrpcPort);
  if (!lis.ok()) Fatal(absl::StrFormat("Failed to listen: %s", lis.status().message()));

  grpc::ServerBuilder builder;  // no options, no listening ports: connections come from `lis`

  // The import task's cancellation context is the stop token of its thread: nothing ever asks it
  // to stop, since the process ends only by exiting or by a signal.

  std::shared_ptr<schedule_storage::ScheduleStorage> scheduleStorage =
      schedule_storage::NewScheduleStorage(config::GetScheduleFilepath());

  std::unique_ptr<data_parser::IDataParser> dataParser =
      data_parser::NewGoogleTableScheduleParser(std::string(settings::kSheetsOrigin));
  std::unique_ptr<date_parser::IDateParser> dateParser = date_parser::NewDateParser();
  std::unique_ptr<schedule_parser::ScheduleParser> scheduleParser =
      schedule_parser::NewScheduleParser(std::move(dataParser), std::move(dateParser),
                                         scheduleStorage, std::string(settings::kSheetURL),
                                         kImportPeriod);
  std::jthread importTask(
      [&scheduleParser](const std::stop_token& ctx) { scheduleParser->Run(ctx); });

  std::unique_ptr<app::Server> server = app::NewServer(services::NewServices(scheduleStorage));
  builder.RegisterService(server.get());

  logging::Printf("Serving gRPC on 0.0.0.0:%d", kGrpcPort);
  std::unique_ptr<grpc::Server> s = builder.BuildAndStart();
  if (s == nullptr) Fatal("gRPC server failed to start");
  std::thread serving([&] {
    absl::Status ended = app::Serve(*s, *lis);
    Fatal(std::string(ended.message()));
  });

  // The gateway reaches the API over the network, through one client connection that is opened by
  // the first call.
  absl::StatusOr<std::shared_ptr<gateway::grpc_client::ClientConn>> conn =
      gateway::Dial("0.0.0.0:8080");
  if (!conn.ok()) Fatal(absl::StrFormat("Failed to dial server: %s", conn.status().message()));
  std::shared_ptr<gateway::ServeMux> gwmux = gateway::NewServeMux();
  if (absl::Status err = gateway::RegisterStageWallHandler(std::stop_token(), *gwmux, *conn);
      !err.ok()) {
    Fatal(absl::StrFormat("Failed to register gateway: %s", err.message()));
  }
  gateway::HttpServer gwServer(":8090", *gwmux);
  logging::Printf("Serving gRPC-Gateway on http://0.0.0.0:8090");
  absl::Status served = gwServer.ListenAndServe();
  Fatal(std::string(served.message()));
}
