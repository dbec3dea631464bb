// The operator's routes, for the operator's (admin) listener:
//   GET /status   JSON: the import status (with the cell a failure stopped on and the sheet's
//                 warnings), the schedule file, the sheet link, the time zone and the version;
//   GET /readyz   200 when the schedule file reads and the last import success is at most four
//                 import periods old, otherwise 503 with the reason;
//   GET /metrics  the Prometheus text format (0.0.4).
// The people's listener gets /readyz alone, with reasons that name no file, link or inner error.
// They read the import status, the schedule file (quietly, through the probe) and the counters;
// nothing of the import itself.
#pragma once

#include <memory>
#include <string>

#include "absl/time/time.h"
#include "internal/clock/clock.h"
#include "internal/metrics/metrics.h"
#include "internal/status/status.h"
#include "internal/store/probe.h"
#include "internal/web/web.h"

namespace stage_wall::web {

// Counts the routes report; main.cc owns them and hands them to the code that counts.
struct ServiceCounters {
  metrics::Counter grpc_calls;        // by wire path and code name
  metrics::Counter gateway_requests;  // by route and HTTP status
  metrics::Gauge gateway_waiting;     // requests waiting for a call slot, by route
};

struct OperatorSources {
  std::shared_ptr<const status::ImportStatus> import;
  std::shared_ptr<store::ScheduleProbe> schedule;
  std::shared_ptr<const ServiceCounters> counters;
  std::string sheet_url;
  std::string version;
  absl::TimeZone zone;  // the process's local zone, which the schedule's dates are read in
  absl::Duration import_period;
  clock::Clock* clock = &clock::RealClock();  // its wall time is "now"; never null
};

void AddOperatorRoutes(Router& router, OperatorSources sources);

// GET /readyz for people.
void AddPublicReadiness(Router& router, OperatorSources sources);

// The bodies on their own, for tests.
std::string StatusJson(const OperatorSources& sources);
std::string MetricsText(const OperatorSources& sources);
// Whom a reply is for: the operator sees every detail, people only what they can act on.
enum class Audience { kOperator, kPeople };

// 200 and "ready", or 503 and "not ready: " with the reason; for people, without the file's
// error (which names its path).
std::pair<unsigned, std::string> Readiness(const OperatorSources& sources,
                                           Audience audience = Audience::kOperator);

}  // namespace stage_wall::web
