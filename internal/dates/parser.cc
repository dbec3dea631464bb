#include "internal/dates/parser.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "internal/models/date_time.h"
#include "internal/text/quote.h"

namespace stage_wall::dates {
namespace {

// Decodes the code point at `pos` and advances `pos` past it. An ill-formed sequence yields a
// negative value and is stepped over byte by byte, as ICU does.
UChar32 NextCodePoint(std::string_view s, size_t& pos) {
  auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  // U8_NEXT takes an int32_t length; a code point never spans more than four bytes.
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + pos);
  int32_t i = 0;
  auto n = static_cast<int32_t>(s.size() - pos < 4 ? s.size() - pos : 4);
  UChar32 cp;
  U8_NEXT(p, i, n, cp);
  pos += static_cast<size_t>(i);
  return cp;
}

// White_Space holds exactly these ASCII characters; the ICU lookup is for the rest.
bool IsSpace(UChar32 c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_isUWhiteSpace(c);
}

// An optional sign and one or more ASCII digits, fitting int64_t.
absl::StatusOr<int64_t> ParseInt(std::string_view s) {
  size_t pos = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    pos = 1;
  }
  if (pos == s.size()) {
    return absl::InvalidArgumentError(
        absl::StrFormat("parsing %s: invalid syntax", text::Quote(s)));
  }
  for (size_t i = pos; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return absl::InvalidArgumentError(
          absl::StrFormat("parsing %s: invalid syntax", text::Quote(s)));
    }
  }
  // Accumulate towards the negative side, which has room for INT64_MIN.
  int64_t value = 0;
  for (size_t i = pos; i < s.size(); ++i) {
    int digit = s[i] - '0';
    if (value < (INT64_MIN + digit) / 10) {
      return absl::OutOfRangeError(
          absl::StrFormat("parsing %s: value out of range", text::Quote(s)));
    }
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == INT64_MIN) {
      return absl::OutOfRangeError(
          absl::StrFormat("parsing %s: value out of range", text::Quote(s)));
    }
    value = -value;
  }
  return value;
}

// Unicode simple lower-case mapping, code point by code point. Ill-formed bytes become U+FFFD so
// that the text stays valid UTF-8 in messages.
std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    UChar32 c = NextCodePoint(s, pos);
    c = c < 0 ? 0xFFFD : u_tolower(c);
    uint8_t buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

int LookUpMonth(std::string_view name) {
  for (const MonthName& m : ruMonths) {
    if (m.name == name) return m.month;
  }
  return 0;
}

// Splits `date` at runs of white space into at most two fields (only the first two matter; a
// year after them is ignored) and returns how many it found.
int SplitFields(std::string_view date, std::string_view (&parts)[2]) {
  int count = 0;
  size_t field_start = std::string_view::npos;
  for (size_t pos = 0; pos < date.size() && count < 2;) {
    size_t start = pos;
    if (IsSpace(NextCodePoint(date, pos))) {
      if (field_start != std::string_view::npos) {
        parts[count++] = date.substr(field_start, start - field_start);
        field_start = std::string_view::npos;
      }
    } else if (field_start == std::string_view::npos) {
      field_start = start;
    }
  }
  if (count < 2 && field_start != std::string_view::npos) {
    parts[count++] = date.substr(field_start);
  }
  return count;
}

class parser final : public IDateParser {
 public:
  explicit parser(clock::Clock& clock) : clock_(clock) {}

  absl::StatusOr<models::DateTime> Parse(std::string_view date) const override {
    std::string_view parts[2];
    if (SplitFields(date, parts) < 2) {
      return absl::InvalidArgumentError(
          absl::StrFormat("Неверный формат даты, ожидалось 'День Месяц', получено: '%s'", date));
    }

    absl::StatusOr<int64_t> day = ParseInt(parts[0]);
    if (!day.ok()) {
      return absl::InvalidArgumentError(
          absl::StrFormat("Не удалось получить день: %s", day.status().message()));
    }

    std::string month_str = ToLower(parts[1]);
    int month = LookUpMonth(month_str);
    if (month == 0) {
      return absl::InvalidArgumentError(absl::StrFormat("Неизвестный месяц: %s", month_str));
    }

    const absl::TimeZone& zone = models::LocalZone();
    // The civil fields are 64-bit and normalise without overflow for any int64 day; only the
    // instant can run out of range, which absl reports as an infinite time.
    absl::CivilSecond midnight(zone.At(clock_.WallNow()).cs.year(), month, *day);
    absl::Time t = absl::FromCivil(midnight, zone);
    if (t == absl::InfiniteFuture() || t == absl::InfinitePast()) {
      return absl::InvalidArgumentError(
          absl::StrFormat("Не удалось получить день: day %d puts the date out of range", *day));
    }
    return models::DateTime::Local(t);
  }

 private:
  clock::Clock& clock_;
};

}  // namespace

std::optional<DayMonth> ReadDayMonth(std::string_view date) {
  std::string_view parts[2];
  if (SplitFields(date, parts) < 2) return std::nullopt;
  absl::StatusOr<int64_t> day = ParseInt(parts[0]);
  const int month = LookUpMonth(ToLower(parts[1]));
  if (!day.ok() || month == 0) return std::nullopt;
  return DayMonth{*day, month};
}

std::unique_ptr<IDateParser> NewDateParser(clock::Clock& clock) {
  return std::make_unique<parser>(clock);
}

}  // namespace stage_wall::dates
