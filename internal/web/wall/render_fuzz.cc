// Sheet texts through the wall's renderers: the calendar's lines stay within 75 octets, each a
// whole UTF-8 text with no line break inside a value; the schedule's JSON is valid and holds the
// name (well-formed text) unchanged; a start time is a time of day. The input is fields separated
// by NUL bytes: name, place, start time, gathering time, costumes, then numbers; the whole input is
// also read as an If-None-Match and an Accept-Encoding value, and as a request target whose
// numbers choose performances and make the QR code's address (a valid UTF-8 number key, a
// printable address).
#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/web/wall/conditional.h"
#include "internal/web/wall/gzip.h"
#include "internal/web/wall/numbers.h"
#include "internal/web/wall/qr.h"
#include "internal/web/wall/render.h"

namespace {

using stage_wall::models::DateTime;
using stage_wall::models::Day;
using stage_wall::models::DayPerformance;

bool ValidUtf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      fields.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  fields.resize(std::max<size_t>(fields.size(), 5));
  DayPerformance p{.TimeCollection = fields[3],
                   .TimeStart = fields[2],
                   .Place = fields[1],
                   .Name = fields[0],
                   .Numbers = {},
                   .Costumes = fields[4]};
  for (size_t i = 5; i < fields.size(); ++i) p.Numbers.push_back({fields[i]});

  if (auto t = stage_wall::web::wall::ParseTimeOfDay(p.TimeStart)) {
    Check(t->hour >= 0 && t->hour < 24 && t->minute >= 0 && t->minute < 60);
  }

  std::vector<Day> days = {
      {DateTime::UTC(absl::FromUnixSeconds(1741392000)), std::vector<DayPerformance>{p, p}}};
  const std::string ics = stage_wall::web::wall::RenderCalendar(days, {});
  Check(ics.size() >= 2 && ics.substr(ics.size() - 2) == "\r\n");
  for (size_t at = 0; at < ics.size();) {
    size_t end = ics.find("\r\n", at);
    Check(end != std::string::npos);
    std::string_view line(ics.data() + at, end - at);
    Check(line.size() <= 75);
    Check(ValidUtf8(line));
    Check(line.find('\n') == std::string_view::npos && line.find('\r') == std::string_view::npos);
    at = end + 2;
  }

  std::string json;
  Check(stage_wall::web::wall::AppendScheduleJSON(days, json).ok());
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  Check(parser.parse(json).get(root) == simdjson::SUCCESS);
  std::string_view back;
  Check(root["days"].at(0)["performances"].at(0)["name"].get_string().get(back) ==
        simdjson::SUCCESS);
  if (ValidUtf8(p.Name)) Check(back == p.Name);

  (void)stage_wall::web::wall::NoneMatchHits(input, "\"0123\"");
  (void)stage_wall::web::wall::AcceptsGzip(input);
  const auto filter = stage_wall::web::wall::NumberFilter::FromTarget(input);
  Check(ValidUtf8(filter.key()));
  (void)filter.Apply(days);
  for (const std::string& n : fields) Check(ValidUtf8(stage_wall::web::wall::NumberKey(n)));
  if (auto address = stage_wall::web::wall::PageAddress("", "x", input)) {
    for (char c : *address) Check(c > 0x20 && c < 0x7F);
  }
  (void)stage_wall::web::wall::ParseHTTPDate(input);
  return 0;
}
