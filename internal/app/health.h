// What generic gRPC tools and probes see beyond stageWall: the standard health service kept in
// step with the schedule file, and the calls counted by method and status code.
//
//   grpc::EnableDefaultHealthCheckService(true);  // before the server is built
//   std::unique_ptr<grpc::Server> s = builder.BuildAndStart();
//   std::jthread health([&](std::stop_token ctx) {
//     KeepHealth(*s->GetHealthCheckService(), probe, absl::Seconds(1), ctx);
//   });
#pragma once

#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/support/server_interceptor.h>

#include <memory>
#include <stop_token>

#include "absl/time/time.h"
#include "internal/metrics/metrics.h"
#include "internal/schedule_probe/probe.h"

namespace stage_wall::app {

// SERVING for the server as a whole ("") and for stageWall while the schedule file reads and
// decodes (what GetDays needs), NOT_SERVING otherwise.
void SetHealth(grpc::HealthCheckServiceInterface& health, bool serving);

// Looks at the file now and then every `period`, until `ctx` stops.
void KeepHealth(grpc::HealthCheckServiceInterface& health, schedule_probe::ScheduleProbe& probe,
                absl::Duration period, const std::stop_token& ctx);

// Counts each call's final status in `calls`, under its wire path and its code's name
// ("/gulls.stage_wall.stageWall/Ping", "OK"). Calls to paths that the server registers no method
// for count as method "unknown", so there are never more pairs than the server's methods (and
// one) times the 17 codes, whatever clients send. `calls` must outlive the server.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewCallCounter(
    metrics::Counter& calls);

}  // namespace stage_wall::app
