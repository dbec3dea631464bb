/*
 * Builds the replies of the status, readiness and metrics routes from one OperatorSources. Each
 * body is made afresh for its request: it takes at most one import snapshot and one check of the
 * schedule file, reads the clock where "now" matters, and writes its text in order. StatusJson and
 * MetricsText show much the same facts under different rules, the first whole and with null for an
 * absent time, the second with failure texts cut and 0 for an absent time. Readiness boils them
 * down to a status code and one reason. The Add functions move the sources into shared ownership,
 * which the handlers keep.
 */
#include "internal/web/operator.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "absl/strings/str_format.h"
#include "internal/metrics/process.h"
#include "internal/text/json.h"

namespace stage_wall::web {
namespace {

using boost::asio::awaitable;
using http::HttpExchange;

// A JSON string; bytes that are not UTF-8 become U+FFFD, so the body always parses.
void AppendString(std::string& out, std::string_view s) {
  text::AppendJsonString(out, s, text::JsonPolicy::kFile);
}

// Formatting in UTC is what makes the literal Z true. %E3S always writes three decimals, as in
// 2027-01-15T08:00:00.000Z for Unix time 1800000000.
std::string Rfc3339(absl::Time t) {
  return absl::FormatTime("%Y-%m-%dT%H:%M:%E3SZ", t, absl::UTCTimeZone());
}

void AppendTime(std::string& out, const std::optional<absl::Time>& t) {
  if (t) {
    AppendString(out, Rfc3339(*t));
  } else {
    out += "null";
  }
}

double UnixSeconds(const std::optional<absl::Time>& t) {
  return t ? absl::ToDoubleSeconds(*t - absl::UnixEpoch()) : 0;
}

// {"row":14,"column":"ДАТА","cell":"31 мартобря"}; row 0 stands for the whole column.
void AppendCell(std::string& out, const status::Cell& cell) {
  out += absl::StrFormat("{\"row\":%d,\"column\":", cell.row);
  AppendString(out, cell.column);
  out += ",\"cell\":";
  AppendString(out, cell.text);
  out += '}';
}

constexpr char kText[] = "text/plain; charset=utf-8";

// The import failure's texts carry sheet cells and remote replies of any length; /status has
// them whole.
constexpr size_t kFailureLabelBytes = 256;

}  // namespace

std::string StatusJson(const OperatorSources& sources) {
  const status::ImportStatus::Snapshot import = sources.import->Get();
  const store::ScheduleProbe::Facts file = sources.schedule->Check();

  // The JSON is put together by hand: a piece brings the comma and key before its value, and
  // braces opened here are closed further down, so a new field must keep both in step. Text values
  // go through AppendString, which adds the quotes and escapes.
  std::string out = "{\"version\":";
  AppendString(out, sources.version);
  out += ",\"sheet_url\":";
  AppendString(out, sources.sheet_url);
  // The name alone may say only "localtime" (TZ unset): the abbreviation and offset in force now
  // say which zone that is.
  const absl::TimeZone::CivilInfo zone_now = sources.zone.At(sources.clock->WallNow());
  out += ",\"time_zone\":{\"name\":";
  AppendString(out, sources.zone.name());
  out += ",\"abbreviation\":";
  AppendString(out, zone_now.zone_abbr);
  out += absl::StrFormat(",\"utc_offset_seconds\":%d}", zone_now.offset);

  // ToInt64Seconds drops a fraction, so a period of 1.5 s would show as 1.
  out += absl::StrFormat(",\"import\":{\"period_seconds\":%d,\"last_attempt\":",
                         absl::ToInt64Seconds(sources.import_period));
  AppendTime(out, import.last_attempt);
  out += ",\"last_success\":";
  AppendTime(out, import.last_success);
  out += absl::StrFormat(",\"consecutive_failures\":%d,\"cycles_ok\":%d,\"cycles_failed\":%d",
                         import.consecutive_failures, import.cycles_ok, import.cycles_failed);
  out += ",\"last_failure\":";
  if (const std::optional<status::Failure>& f = import.last_failure) {
    out += "{\"time\":";
    AppendTime(out, f->time);
    out += ",\"stage\":";
    AppendString(out, status::StageName(f->stage));
    out += ",\"message\":";
    AppendString(out, f->message);
    out += ",\"reason\":";
    AppendString(out, f->reason);
    out += ",\"where\":";
    if (f->where) {
      AppendCell(out, *f->where);
    } else {
      out += "null";
    }
    out += ",\"located\":";
    // The place and the message joined into one text for a person; without a cell it is the
    // message alone.
    AppendString(out, status::Located(*f));
    out += '}';
  } else {
    out += "null";
  }
  // Summed from the counts, not from the list's size, since the list may keep only some: 250 bad
  // times and 1 day rollover give 251 even when two entries are listed.
  uint64_t warnings_total = 0;
  for (uint64_t n : import.warning_counts) warnings_total += n;
  out += absl::StrFormat(",\"warnings_total\":%d,\"warnings\":[", warnings_total);
  for (size_t i = 0; i < import.warnings.size(); ++i) {
    const status::Warning& w = import.warnings[i];
    if (i > 0) out += ',';
    out += "{\"kind\":";
    AppendString(out, status::WarningKindName(w.kind));
    out += ",\"where\":";
    AppendCell(out, w.where);
    out += ",\"message\":";
    AppendString(out, w.message);
    out += '}';
  }
  // Ends the warnings array and then the import object.
  out += "]}";

  out += ",\"schedule_file\":{\"path\":";
  AppendString(out, file.path);
  if (file.found) {
    out += absl::StrFormat(",\"size_bytes\":%d,\"modified\":", file.bytes);
    AppendString(out, Rfc3339(file.modified));
  } else {
    out += ",\"size_bytes\":null,\"modified\":null";
  }
  // Tested apart from `found`: a file that is there but does not decode can show its size and time
  // beside an error and null counts.
  if (file.error.ok()) {
    out += absl::StrFormat(",\"days\":%d,\"performances\":%d,\"error\":null", file.days,
                           file.performances);
  } else {
    out += ",\"days\":null,\"performances\":null,\"error\":";
    AppendString(out, std::string(file.error.message()));
  }
  out += "}}\n";
  return out;
}

// The checks go from the file to the import, and the first that fails gives the one reason. The
// audience changes just the file's reason, as the others name no path or inner error.
std::pair<unsigned, std::string> Readiness(const OperatorSources& sources, Audience audience) {
  const store::ScheduleProbe::Facts file = sources.schedule->Check();
  if (!file.error.ok()) {
    if (audience == Audience::kPeople) return {503, "not ready: the schedule file does not read\n"};
    return {503, absl::StrFormat("not ready: the schedule file does not read: %s\n",
                                 file.error.message())};
  }
  const std::optional<absl::Time> success = sources.import->Get().last_success;
  if (!success) return {503, "not ready: no import has succeeded yet\n"};
  const absl::Duration age = sources.clock->WallNow() - *success;
  const absl::Duration limit = 4 * sources.import_period;
  // Strictly more: with a 15 s period the limit is 60 s, so an age of 60 s is still ready and 61 s
  // gives 503 with "1m1s old, more than 1m".
  if (age > limit) {
    return {503, absl::StrFormat("not ready: the last import success is %s old, more than %s\n",
                                 absl::FormatDuration(absl::Trunc(age, absl::Seconds(1))),
                                 absl::FormatDuration(limit))};
  }
  return {200, "ready\n"};
}

// Samples of one family must stand together after its Family call, as the Prometheus text format
// asks, so a new sample belongs next to its siblings. Counts are cast to double, which holds whole
// numbers exactly up to 2^53.
std::string MetricsText(const OperatorSources& sources) {
  const status::ImportStatus::Snapshot import = sources.import->Get();
  const store::ScheduleProbe::Facts file = sources.schedule->Check();
  const ServiceCounters& counters = *sources.counters;
  metrics::Text m;

  m.Family("stage_wall_build_info", "gauge", "The build's version.");
  // The value is a constant 1; the fact itself is in the label.
  m.Sample("stage_wall_build_info", {{"version", sources.version}}, 1);

  m.Family("stage_wall_import_cycles_total", "counter", "Import cycles by result.");
  // Both results are written even at 0, so a rate over failures has a series to start from.
  m.Sample("stage_wall_import_cycles_total", {{"result", "ok"}},
           static_cast<double>(import.cycles_ok));
  m.Sample("stage_wall_import_cycles_total", {{"result", "failed"}},
           static_cast<double>(import.cycles_failed));
  m.Family("stage_wall_import_consecutive_failures", "gauge",
           "Import cycles failed since the last success.");
  m.Sample("stage_wall_import_consecutive_failures",
           static_cast<double>(import.consecutive_failures));
  m.Family("stage_wall_import_last_attempt_timestamp_seconds", "gauge",
           "When the last import cycle ended, as Unix time (0: none yet).");
  m.Sample("stage_wall_import_last_attempt_timestamp_seconds", UnixSeconds(import.last_attempt));
  m.Family("stage_wall_import_last_success_timestamp_seconds", "gauge",
           "When the last import cycle stored its schedule, as Unix time (0: none yet).");
  m.Sample("stage_wall_import_last_success_timestamp_seconds", UnixSeconds(import.last_success));
  m.Family("stage_wall_import_last_failure_info", "gauge",
           absl::StrFormat("The last failed import cycle: its step, message and inner reason "
                           "(each text cut to %d bytes; /status has them whole).",
                           kFailureLabelBytes));
  // With no failure yet the family has its heading and no sample. There is at most one series
  // here, since only the last failure is shown, and cutting bounds its labels: 257 one-byte
  // letters become 253 and a three-byte ellipsis.
  if (const std::optional<status::Failure>& f = import.last_failure) {
    m.Sample("stage_wall_import_last_failure_info",
             {{"stage", status::StageName(f->stage)},
              {"message", metrics::CutLabel(f->message, kFailureLabelBytes)},
              {"reason", metrics::CutLabel(f->reason, kFailureLabelBytes)}},
             1);
  }
  m.Family("stage_wall_import_last_failure_timestamp_seconds", "gauge",
           "When the last import cycle failed, as Unix time (0: none yet).");
  m.Sample("stage_wall_import_last_failure_timestamp_seconds",
           import.last_failure ? UnixSeconds(import.last_failure->time) : 0);
  m.Family("stage_wall_import_last_failure_row", "gauge",
           "The sheet row that the last failed import cycle stopped on, the header row being 1 "
           "(0: none, or not on a cell).");
  // Row 0, which stands for a whole column, reads the same here as no cell at all.
  m.Sample("stage_wall_import_last_failure_row",
           import.last_failure && import.last_failure->where
               ? static_cast<double>(import.last_failure->where->row)
               : 0);
  m.Family("stage_wall_import_warnings", "gauge",
           "What the last successful import found that looks wrong in the sheet, by kind.");
  // Relies on the kinds being numbered from 0 without gaps, as each number is also the index into
  // warning_counts. Kinds with no warnings still report 0.
  for (int kind = 0; kind < status::kWarningKinds; ++kind) {
    m.Sample("stage_wall_import_warnings",
             {{"kind", status::WarningKindName(static_cast<status::WarningKind>(kind))}},
             static_cast<double>(import.warning_counts[static_cast<size_t>(kind)]));
  }

  m.Family("stage_wall_schedule_readable", "gauge",
           "Whether the schedule file reads and decodes (1) or not (0).");
  m.Sample("stage_wall_schedule_readable", file.error.ok() ? 1 : 0);
  m.Family("stage_wall_schedule_bytes", "gauge", "Size of the schedule file.");
  // The size and the counts are written whether or not the file reads, so they have to be read
  // together with stage_wall_schedule_readable.
  m.Sample("stage_wall_schedule_bytes", static_cast<double>(file.bytes));
  m.Family("stage_wall_schedule_day_entries", "gauge", "Days in the schedule file (dated or not).");
  m.Sample("stage_wall_schedule_day_entries", static_cast<double>(file.days));
  m.Family("stage_wall_schedule_performances", "gauge", "Performances in the schedule file.");
  m.Sample("stage_wall_schedule_performances", static_cast<double>(file.performances));

  m.Family("stage_wall_gateway_requests_total", "counter",
           "HTTP/JSON gateway replies by route and HTTP status (route \"\": none matched).");
  for (const auto& [labels, n] : counters.gateway_requests.Get()) {
    m.Sample("stage_wall_gateway_requests_total",
             {{"route", labels.first}, {"code", labels.second}}, static_cast<double>(n));
  }
  m.Family("stage_wall_gateway_calls_waiting", "gauge",
           "Gateway requests waiting for a call slot, by route.");
  for (const auto& [route, n] : counters.gateway_waiting.Get()) {
    m.Sample("stage_wall_gateway_calls_waiting", {{"route", route}}, static_cast<double>(n));
  }
  m.Family("stage_wall_grpc_calls_total", "counter",
           "gRPC calls answered on the API port, by method and status code.");
  for (const auto& [labels, n] : counters.grpc_calls.Get()) {
    m.Sample("stage_wall_grpc_calls_total", {{"method", labels.first}, {"code", labels.second}},
             static_cast<double>(n));
  }

  // Each process figure may be missing. Then its whole family is left out, as a 0 would pass for a
  // real reading.
  const metrics::ProcessFacts process = metrics::ReadProcess();
  if (process.resident_bytes) {
    m.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    m.Sample("process_resident_memory_bytes", static_cast<double>(*process.resident_bytes));
  }
  if (process.open_fds) {
    m.Family("process_open_fds", "gauge", "Number of open file descriptors.");
    m.Sample("process_open_fds", static_cast<double>(*process.open_fds));
  }
  if (process.max_fds) {
    m.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    m.Sample("process_max_fds", static_cast<double>(*process.max_fds));
  }
  if (process.start_time_seconds) {
    m.Family("process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.");
    m.Sample("process_start_time_seconds", *process.start_time_seconds);
  }
  return m.Take();
}

// The three handlers share one immutable copy of the sources, which lives as long as any of them.
// A coroutine lambda keeps its captures in the closure, not in the coroutine frame, so each
// closure must stay alive until its reply is done. The clock is a raw pointer and must outlive the
// handlers too.
void AddOperatorRoutes(Router& router, OperatorSources sources) {
  auto shared = std::make_shared<const OperatorSources>(std::move(sources));
  router.Handle("GET", "/status", [shared](HttpExchange& exchange) -> awaitable<void> {
    (void)co_await Reply(exchange, 200, "application/json", StatusJson(*shared));
  });
  router.Handle("GET", "/readyz", [shared](HttpExchange& exchange) -> awaitable<void> {
    auto [status, body] = Readiness(*shared);
    (void)co_await Reply(exchange, status, kText, std::move(body));
  });
  router.Handle("GET", "/metrics", [shared](HttpExchange& exchange) -> awaitable<void> {
    (void)co_await Reply(exchange, 200, metrics::kContentType, MetricsText(*shared));
  });
}

// Takes the same method and path as the operator's readiness route, so it belongs on another
// router. Audience::kPeople keeps the file's error, with its path, out of the reply.
void AddPublicReadiness(Router& router, OperatorSources sources) {
  auto shared = std::make_shared<const OperatorSources>(std::move(sources));
  router.Handle("GET", "/readyz", [shared](HttpExchange& exchange) -> awaitable<void> {
    auto [status, body] = Readiness(*shared, Audience::kPeople);
    (void)co_await Reply(exchange, status, kText, std::move(body));
  });
}

}  // namespace stage_wall::web
