// Any text either parses to a finite local midnight or fails with one of the parser's messages.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "absl/strings/match.h"
#include "internal/dates/parser.h"
#include "internal/models/date_time.h"
#include "tests/support/local_zone.h"

namespace {

using stage_wall::dates::IDateParser;

const IDateParser& Parser() {
  static const auto* p = stage_wall::dates::NewDateParser().release();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  stage_wall::support::UseLocalZone("Europe/Moscow");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = Parser().Parse(text);
  if (!got.ok()) {
    absl::string_view m = got.status().message();
    if (!absl::StartsWith(m, "Неверный формат даты, ожидалось 'День Месяц', получено: '") &&
        !absl::StartsWith(m, "Не удалось получить день: ") &&
        !absl::StartsWith(m, "Неизвестный месяц: ")) {
      std::abort();
    }
    return 0;
  }
  absl::Time t = got->instant();
  if (t == absl::InfiniteFuture() || t == absl::InfinitePast()) std::abort();
  // Local midnight, or the first instant after a clock change that skipped it.
  absl::TimeZone::CivilInfo c = got->Civil();
  if (c.cs.hour() > 2 || c.subsecond != absl::ZeroDuration()) std::abort();
  return 0;
}
