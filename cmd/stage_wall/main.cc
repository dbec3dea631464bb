// The stage_wall process: binds the gRPC port first, builds every component once, wires them and
// serves until a server fails. No signal handlers, no orderly shutdown; the only arguments are a
// first one of exactly --help or --version, which print and exit before anything opens.
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/server_builder.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/numbers.h"
#include "absl/synchronization/mutex.h"
#include "cmd/stage_wall/settings.h"
#include "cmd/stage_wall/usage.h"
#include "internal/api/health.h"
#include "internal/api/reflection.h"
#include "internal/api/server.h"
#include "internal/api/services.h"
#include "internal/api/transport.h"
#include "internal/changes/journal.h"
#include "internal/clock/clock.h"
#include "internal/config/config.h"
#include "internal/dates/parser.h"
#include "internal/gateway/gateway.h"
#include "internal/importer/service.h"
#include "internal/logging/log.h"
#include "internal/models/date_time.h"
#include "internal/sheet/parser.h"
#include "internal/status/status.h"
#include "internal/store/codec.h"
#include "internal/store/probe.h"
#include "internal/store/service.h"
#include "internal/text/quote.h"
#include "internal/web/operator.h"
#include "internal/web/wall/wall.h"
#include "internal/web/web.h"

namespace {

constexpr uint16_t kGrpcPort = 8080;
constexpr uint16_t kGatewayPort = 8090;
constexpr absl::Duration kHealthPeriod = absl::Seconds(1);

// One line, then exit status 1 at once: no destructors, no waiting for other threads.
[[noreturn]] void Fatal(std::string_view line) {
  stage_wall::logging::Print(line);
  std::_Exit(1);
}

// The gateway's traffic, counted for the metrics page.
class GatewayCounts final : public stage_wall::gateway::ServeMuxObserver {
 public:
  explicit GatewayCounts(stage_wall::web::ServiceCounters& counters) : counters_(counters) {}
  void Answered(std::string_view route, unsigned status) override {
    counters_.gateway_requests.Add(route, std::to_string(status));
  }
  void Waiting(std::string_view route, int delta) override {
    counters_.gateway_waiting.Add(route, delta);
  }

 private:
  stage_wall::web::ServiceCounters& counters_;
};

// The import's period: the build's, or in a test build the one its tests ask for.
std::chrono::milliseconds ImportPeriod() {
  if constexpr (stage_wall::settings::kPeriodFromEnvironment) {
    const char* ms = std::getenv("STAGE_WALL_TEST_IMPORT_PERIOD_MS");
    int64_t n = 0;
    if (ms != nullptr && absl::SimpleAtoi(ms, &n) && n > 0) return std::chrono::milliseconds(n);
  }
  return stage_wall::settings::kImportPeriod;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace stage_wall;
  // Only these exact words act, and only as the first argument; every other one is ignored.
  if (const std::string_view word = argc > 1 ? argv[1] : "";
      word == "--help" || word == "--version") {
    const std::string text = word == "--help"
                                 ? std::string(usage::kHelp)
                                 : absl::StrFormat("stage_wall %s\n", settings::kVersion);
    // Output that cannot be written (a full disk, a closed pipe) is a failure.
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
                   std::fflush(stdout) == 0
               ? 0
               : 1;
  }
  // glibc gives each allocating thread an arena of its own (up to 8 per core), and each arena
  // keeps what its thread freed. Under load gRPC runs ~55 threads; their arenas held ~30 MB
  // beyond the heap's own peak. One arena per two cores measured the same throughput.
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(4u, std::thread::hardware_concurrency() / 2)));
  // The system's abseil is built with its debug checks, and gRPC's locks (absl::Mutex) then
  // keep a lock graph for deadlock detection behind one global lock: a cost on every call.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  logging::RouteGrpcLogs();

  // An operator's sheet link is checked the way each import checks it, before any port is taken,
  // so that a mistyped link stops the start instead of failing every cycle.
  const std::string sheetURL = config::GetSheetURL(settings::kSheetURL);
  if (sheetURL != settings::kSheetURL && !sheet::FindSheetID(sheetURL).ok()) {
    Fatal(absl::StrFormat(
        "Invalid STAGE_WALL_SHEET_URL: no spreadsheet identifier (/d/<id>) in the link %s",
        text::Quote(sheetURL)));
  }

  // The optional listeners: the people's (the wall) and the operator's.
  const std::optional<std::string> web_addr = config::GetWebAddr();
  const std::optional<std::string> admin_addr = config::GetAdminAddr();

  // The wall's settings are checked the same way, when there is a wall to use them.
  web::wall::WallOptions wall_options{.zone = models::LocalZone()};
  if (web_addr) {
    absl::StatusOr<int> minutes = config::GetEventMinutes();
    if (!minutes.ok()) Fatal(std::string(minutes.status().message()));
    absl::StatusOr<std::string> public_url = config::GetPublicURL();
    if (!public_url.ok()) Fatal(std::string(public_url.status().message()));
    wall_options.title = config::GetWallTitle();
    wall_options.event_length = absl::Minutes(*minutes);
    wall_options.public_url = *std::move(public_url);
  }

  // The port is taken before anything else exists, so a second instance changes nothing.
  absl::StatusOr<api::ListeningSocket> lis = api::Listen(kGrpcPort);
  if (!lis.ok()) Fatal(absl::StrFormat("Failed to listen: %s", lis.status().message()));

  // Beside stageWall the server answers the standard health and reflection services, so that
  // generic gRPC tools and probes can see it.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  // No listening ports: connections come from `lis`. Whatever the gateway accepts and passes on
  // as metadata must reach the call.
  grpc::ServerBuilder builder;
  builder.SetOption(api::NewReflectionV1());
  api::AcceptMetadataOf(builder, http::HttpServerOptions().header_limit);
  // A hostile peer is bounded, and what a burst freed goes back to the system, with the read
  // buffers that the burst's reads left behind.
  api::BoundPeers(builder);
  std::jthread trimming = api::StartReturningFreedMemory({.on_quiet = store::ReleaseKeptReaders});

  // What the operator's listener reports is counted only when there is one to show it.
  auto counters = std::make_shared<web::ServiceCounters>();
  if (admin_addr) {
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> counting;
    counting.push_back(api::NewCallCounter(counters->grpc_calls));
    builder.experimental().SetInterceptorCreators(std::move(counting));
  }

  const std::chrono::milliseconds import_period = ImportPeriod();

  // The one clock of every component that waits or stamps time.
  clock::Clock& clock = clock::RealClock();

  // The import task's cancellation context is the stop token of its thread: nothing ever asks it
  // to stop, since the process ends only by exiting or by a signal.

  std::shared_ptr<store::ScheduleStorage> scheduleStorage =
      store::NewScheduleStorage(config::GetScheduleFilepath());

  std::unique_ptr<sheet::IDataParser> dataParser =
      sheet::NewGoogleTableScheduleParser(std::string(settings::kSheetsOrigin));
  std::unique_ptr<dates::IDateParser> dateParser = dates::NewDateParser(clock);
  std::shared_ptr<status::ImportStatus> status = status::NewImportStatus();
  std::unique_ptr<importer::ScheduleParser> scheduleParser =
      importer::NewScheduleParser(std::move(dataParser), std::move(dateParser), scheduleStorage,
                                  sheetURL, import_period, status, clock);
  // The change journal, beside the schedule file, for the wall alone. The schedule on disk now is
  // what the first import is compared with; read quietly, it is not an API read.
  std::unique_ptr<changes::Journal> journal;
  if (web_addr) {
    std::optional<std::vector<models::Day>> baseline;
    if (std::string bytes; scheduleStorage->ReadFile(bytes).ok()) {
      if (absl::StatusOr<std::vector<models::Day>> days = store::DecodeSchedule(bytes); days.ok()) {
        baseline = *std::move(days);
      }
    }
    journal = changes::NewJournal(changes::JournalPathFor(scheduleStorage->filepath()),
                                  std::move(baseline), clock.WallNow());
    scheduleParser->OnSaved([&journal = *journal, &clock](const std::vector<models::Day>& days) {
      journal.Record(days, clock.WallNow());
    });
    wall_options.changes = [&journal = *journal] { return journal.View(); };
  }
  std::jthread import_task(
      [&scheduleParser](const std::stop_token& ctx) { scheduleParser->Run(ctx); });

  std::unique_ptr<api::Server> server = api::NewServer(api::NewServices(scheduleStorage));

  logging::Printf("Serving gRPC on 0.0.0.0:%d", kGrpcPort);
  grpc::Server* s = server->BuildAndStart(builder);
  if (s == nullptr) Fatal("gRPC server failed to start");
  // The health service follows the schedule file from before the first connection is accepted.
  std::shared_ptr<store::ScheduleProbe> probe = store::NewScheduleProbe(scheduleStorage);
  api::SetHealth(*s->GetHealthCheckService(), probe->Check().error.ok());
  std::jthread health_task([&](const std::stop_token& ctx) {
    api::KeepHealth(*s->GetHealthCheckService(), *probe, kHealthPeriod, ctx);
  });
  std::thread serving([&] {
    absl::Status ended = api::Serve(
        *s, *lis,
        api::GuardLimitsFor(api::MetadataBytesFor(http::HttpServerOptions().header_limit)));
    Fatal(std::string(ended.message()));
  });

  // The gateway reaches the API over the network, through one client connection that is opened by
  // the first call.
  absl::StatusOr<std::shared_ptr<gateway::grpc_client::ClientConn>> conn =
      gateway::Dial("0.0.0.0:8080", {.clock = &clock});
  if (!conn.ok()) Fatal(absl::StrFormat("Failed to dial server: %s", conn.status().message()));
  GatewayCounts gateway_counts(*counters);
  gateway::ServeMuxOptions gwmux_options;
  if (admin_addr) {
    gwmux_options.observer = &gateway_counts;
    // Both routes show on the metrics page from the start, waiting or not.
    for (const char* route : {"/ping", "/schedule"}) counters->gateway_waiting.Add(route, 0);
  }
  std::shared_ptr<gateway::ServeMux> gwmux = gateway::NewServeMux(gwmux_options);
  if (absl::Status err = gateway::RegisterStageWallHandler(std::stop_token(), *gwmux, *conn);
      !err.ok()) {
    Fatal(absl::StrFormat("Failed to register gateway: %s", err.message()));
  }

  // The two optional listeners, each on a port of its own: the people's (the wall and the probes,
  // telling nothing that the sheet does not show anyone) and the operator's (every detail). One
  // that cannot open is said once and the service runs on without it.
  const web::OperatorSources sources{.import = status,
                                     .schedule = probe,
                                     .counters = counters,
                                     .sheet_url = sheetURL,
                                     .version = std::string(settings::kVersion),
                                     .zone = models::LocalZone(),
                                     .import_period = absl::FromChrono(import_period),
                                     .clock = &clock};
  std::unique_ptr<web::Router> web_router;
  std::unique_ptr<web::wall::Wall> wall;
  std::unique_ptr<web::RunningServer> web_listener;
  if (web_addr) {
    web_router = web::NewRouter();
    web::AddHealthRoutes(*web_router);
    web::AddPublicReadiness(*web_router, sources);
    web::wall::ImportStateSource import_state = [status] {
      status::ImportStatus::Snapshot now = status->Get();
      return web::wall::ImportState{
          .last_success = now.last_success,
          .last_attempt = now.last_attempt,
          .consecutive_failures = static_cast<std::int64_t>(now.consecutive_failures)};
    };
    wall_options.clock = &clock;
    wall_options.import_period = absl::FromChrono(import_period);
    wall_options.check = [status] { return status->Get(); };
    wall = std::make_unique<web::wall::Wall>(scheduleStorage, std::move(import_state),
                                             std::move(wall_options));
    web::wall::AddWallRoutes(*web_router, *wall);
    absl::StatusOr<std::unique_ptr<web::RunningServer>> started =
        web::Start(*web_addr, *web_router, {kGrpcPort, kGatewayPort}, clock);
    if (started.ok()) {
      web_listener = *std::move(started);
      // Each open event stream holds a descriptor; the usual soft limit of 1024 would end
      // accepting long before the wall's bound of subscribers.
      if (rlimit limit{};
          ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      wall->Start();
      logging::Printf("Serving web on %s", web_listener->url());
    } else {
      logging::Printf("Web listener off: %s", started.status().message());
    }
  }
  std::unique_ptr<web::Router> admin_router;
  std::unique_ptr<web::RunningServer> admin_listener;
  if (admin_addr) {
    admin_router = web::NewRouter();
    web::AddHealthRoutes(*admin_router);
    web::AddOperatorRoutes(*admin_router, sources);
    absl::StatusOr<std::unique_ptr<web::RunningServer>> started =
        web::Start(*admin_addr, *admin_router, {kGrpcPort, kGatewayPort}, clock);
    if (started.ok()) {
      admin_listener = *std::move(started);
      logging::Printf("Serving admin on %s", admin_listener->url());
    } else {
      logging::Printf("Admin listener off: %s", started.status().message());
    }
  }

  http::HttpServerOptions gw_options;
  gw_options.clock = &clock;
  http::HttpServer gwServer(":8090", *gwmux, gw_options);
  logging::Printf("Serving gRPC-Gateway on http://0.0.0.0:8090");
  absl::Status served = gwServer.ListenAndServe();
  Fatal(std::string(served.message()));
}
