// The keeper's page as the wall's watcher makes it at each poll (once a second): the view of the
// import's status and the check event's data, for a sheet with a growing number of warnings, and
// the event's size as sent.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/status/status.h"
#include "internal/web/wall/check.h"
#include "internal/web/wall/gzip.h"

namespace stage_wall::web::wall {
namespace {

status::ImportStatus::Snapshot WithWarnings(int n) {
  const absl::Time at = absl::FromUnixSeconds(1798000000);
  status::ImportStatus::Snapshot s;
  s.last_attempt = s.last_success = at;
  s.cycles_ok = 1;
  for (int i = 0; i < n; ++i) {
    s.warnings.push_back({.kind = status::WarningKind::kBadTime,
                          .where = {.row = i + 2, .column = "время НАЧАЛА", .text = "25:00"},
                          .message = "«25:00» похоже на время, но такого времени суток нет"});
  }
  return s;
}

void BM_CheckEvent(benchmark::State& state) {
  const status::ImportStatus::Snapshot s = WithWarnings(static_cast<int>(state.range(0)));
  const CheckOptions options{.zone = absl::FixedTimeZone(3 * 3600)};
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string data = CheckEventData(NewCheckView(s, options));
    bytes = data.size();
    benchmark::DoNotOptimize(data.data());
  }
  state.counters["event_bytes"] = static_cast<double>(bytes);
  // What a client that accepts gzip receives of it.
  state.counters["deflated_bytes"] =
      static_cast<double>(Deflate(CheckEventData(NewCheckView(s, options)), false).deflated.size());
}
BENCHMARK(BM_CheckEvent)->Arg(0)->Arg(10)->Arg(100);

}  // namespace
}  // namespace stage_wall::web::wall

BENCHMARK_MAIN();
