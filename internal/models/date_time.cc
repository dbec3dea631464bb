#include "internal/models/date_time.h"

#include <cstdint>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"

namespace stage_wall::models {
namespace {

// A date's text is put together in a buffer on the stack and appended in one piece: appending
// field by field cost more than the rest of a date's rendering.
class TextBuffer {
 public:
  void Put(char c) { *p_++ = c; }

  // `value` in at least `width` characters, zero-padded after any sign, as printf's "%0*lld"
  // writes it.
  void PutDigits(int64_t value, int width) {
    if (value >= 0 && value < 100 && width == 2) {
      Put(static_cast<char>('0' + value / 10));
      Put(static_cast<char>('0' + value % 10));
      return;
    }
    char digits[24];
    char* const end = digits + sizeof digits;
    char* d = end;
    uint64_t v = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    if (value < 0) --width;
    do {
      *--d = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (end - d < width) *--d = '0';
    if (value < 0) *--d = '-';
    while (d != end) Put(*d++);
  }

  // "2006-01-02" and `separator` and "15:04:05", then ".5" or ".000000001" for a non-zero
  // fraction.
  void PutDateAndTime(const absl::TimeZone::CivilInfo& c, char separator) {
    PutDigits(c.cs.year(), 4);
    Put('-');
    PutDigits(c.cs.month(), 2);
    Put('-');
    PutDigits(c.cs.day(), 2);
    Put(separator);
    PutDigits(c.cs.hour(), 2);
    Put(':');
    PutDigits(c.cs.minute(), 2);
    Put(':');
    PutDigits(c.cs.second(), 2);
    int64_t nanos = absl::ToInt64Nanoseconds(c.subsecond);
    if (nanos == 0) return;
    int width = 9;
    while (nanos % 10 == 0) {
      nanos /= 10;
      --width;
    }
    Put('.');
    PutDigits(nanos, width);
  }

  // "+0300" or, with `colon`, "+03:00". Seconds of an offset are dropped.
  void PutOffset(int offset_seconds, bool colon) {
    Put(offset_seconds < 0 ? '-' : '+');
    int minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
    PutDigits(minutes / 60, 2);
    if (colon) Put(':');
    PutDigits(minutes % 60, 2);
  }

  void AppendTo(std::string& out) const { out.append(data_, static_cast<size_t>(p_ - data_)); }

 private:
  // A year of 20 characters, the rest of the date and time, a fraction and two offsets.
  char data_[80];
  char* p_ = data_;
};

bool Digits(std::string_view s, size_t pos, size_t count, int& value) {
  if (pos + count > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

bool IsLeap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysIn(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

}  // namespace

const absl::TimeZone& LocalZone() {
  static const absl::TimeZone zone = absl::LocalTimeZone();
  return zone;
}

namespace {

// A span of time in which the local zone keeps one offset, DST flag and abbreviation.
struct LocalSpan {
  absl::Time begin = absl::InfiniteFuture(), end = absl::InfinitePast();  // empty
  int offset = 0;
  bool is_dst = false;
  const char* abbr = "";  // owned by the zone, which lives as long as the process
};

// The local zone's span that holds `t`. A lookup in the zone searches its transitions and breaks
// the instant down; a schedule's dates nearly all fall in one span (zones change offset at most
// twice a year, many never), so each thread keeps the last span it found.
LocalSpan LocalSpanAt(absl::Time t) {
  thread_local LocalSpan span;
  // The infinite instants have values of their own, never kept.
  const bool infinite = t == absl::InfinitePast() || t == absl::InfiniteFuture();
  if (span.begin <= t && t < span.end && !infinite) return span;
  const absl::TimeZone& zone = LocalZone();
  const absl::TimeZone::CivilInfo info = zone.At(t);
  LocalSpan found{.offset = info.offset, .is_dst = info.is_dst, .abbr = info.zone_abbr};
  if (infinite) return found;
  span = found;
  absl::TimeZone::CivilTransition transition;
  // From the last change at or before t to the first after it. The zone looks both up from t's
  // whole second, the last change strictly before it; changes fall on whole seconds.
  span.begin = absl::InfinitePast();
  if (zone.PrevTransition(t + absl::Seconds(1), &transition)) {
    span.begin = zone.At(transition.to).trans;
    const absl::TimeZone::CivilInfo at = zone.At(span.begin);
    // Far from the zone's table the changes are extrapolated: keep only a span that checks.
    if (span.begin > t || at.offset != info.offset || at.is_dst != info.is_dst ||
        at.zone_abbr != info.zone_abbr) {
      span.begin = t;
    }
  }
  span.end = absl::InfiniteFuture();
  if (zone.NextTransition(t, &transition)) span.end = zone.At(transition.to).trans;
  if (span.end <= t) span.end = t + absl::Nanoseconds(1);  // t alone
  return span;
}

}  // namespace

namespace {

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar, and back (H. Hinnant's
// algorithms, exact for any year that fits).
constexpr int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Date {
  int64_t year;
  int month, day;
};

constexpr Date CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Date{yoe + era * 400 + (month <= 2), month, day};
}
static_assert(DaysFromCivil(1970, 1, 1) == 0 && DaysFromCivil(2000, 3, 1) == 11017 &&
              DaysFromCivil(1, 1, 1) == -719162 && CivilFromDays(-719162).year == 1 &&
              CivilFromDays(11016).month == 2 && CivilFromDays(11016).day == 29);

// `t` broken down at `offset_seconds` east of UTC, as absl::UTCTimeZone().At(t + offset) does it
// but without the zone library's search and normalisation, which cost more than the rest of a
// date's rendering. Instants beyond some million years, and the infinite ones, go to the library.
bool Near(absl::Time t) {
  constexpr int64_t kNear = int64_t{1} << 50;
  const int64_t seconds = absl::ToUnixSeconds(t);
  return seconds > -kNear && seconds < kNear;
}

// The zone fields of the result are the caller's: `offset_seconds`, `is_dst` and `abbr`.
absl::TimeZone::CivilInfo BreakDown(absl::Time t, int offset_seconds, bool is_dst,
                                    const char* abbr) {
  absl::TimeZone::CivilInfo info;
  if (!Near(t)) {
    info = absl::UTCTimeZone().At(t + absl::Seconds(offset_seconds));
  } else {
    const int64_t seconds = absl::ToUnixSeconds(t);  // rounded down
    const int64_t wall = seconds + offset_seconds;
    int64_t days = wall / 86400, second_of_day = wall % 86400;
    if (second_of_day < 0) {
      second_of_day += 86400;
      --days;
    }
    const Date date = CivilFromDays(days);
    info.cs = absl::CivilSecond(date.year, date.month, date.day, second_of_day / 3600,
                                second_of_day / 60 % 60, second_of_day % 60);
    info.subsecond = t - absl::FromUnixSeconds(seconds);
  }
  info.offset = offset_seconds;
  info.is_dst = is_dst;
  info.zone_abbr = abbr;
  return info;
}

const char* UTCAbbreviation() {
  static const char* const abbr = absl::UTCTimeZone().At(absl::UnixEpoch()).zone_abbr;
  return abbr;
}

}  // namespace

absl::TimeZone::CivilInfo DateTime::Civil() const {
  switch (zone_) {
    case Zone::kUTC:
      // Far instants keep the library's own fields (its abbreviation for the infinite ones).
      if (!Near(instant_)) return absl::UTCTimeZone().At(instant_);
      return BreakDown(instant_, 0, false, UTCAbbreviation());
    case Zone::kLocal: {
      const LocalSpan span = LocalSpanAt(instant_);
      return BreakDown(instant_, span.offset, span.is_dst, span.abbr);
    }
    case Zone::kFixed:
      break;
  }
  return BreakDown(instant_, offset_, false, "");
}

absl::Status AppendRFC3339(const DateTime& d, std::string& out) {
  absl::TimeZone::CivilInfo c = d.Civil();
  if (c.cs.year() < 0 || c.cs.year() > 9999) {
    return absl::InvalidArgumentError(
        absl::StrFormat("date-time year %d outside of range [0,9999]", c.cs.year()));
  }
  TextBuffer text;
  text.PutDateAndTime(c, 'T');
  if (c.offset == 0) {
    text.Put('Z');
  } else {
    text.PutOffset(c.offset, /*colon=*/true);
  }
  text.AppendTo(out);
  return absl::OkStatus();
}

absl::StatusOr<std::string> FormatRFC3339(const DateTime& d) {
  std::string out;
  if (absl::Status s = AppendRFC3339(d, out); !s.ok()) return s;
  return out;
}

absl::StatusOr<DateTime> ParseRFC3339(std::string_view s) {
  auto bad = [&s](std::string_view why) {
    return absl::InvalidArgumentError(
        absl::StrFormat("parsing time \"%s\" as RFC 3339: %s", s, why));
  };
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return bad("not in the form YYYY-MM-DDTHH:MM:SS");
  }
  if (month < 1 || month > 12) return bad("month out of range");
  if (day < 1 || day > DaysIn(year, month)) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");

  size_t pos = 19;
  int64_t nanos = 0;
  if (pos + 1 < s.size() && s[pos] == '.' && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    int digits = 0;
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits) {
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
    }
    for (; digits < 9; ++digits) nanos *= 10;
  }

  // The fields are in range, so this is FromCivil in UTC without the zone library.
  const int second_of_day = hour * 3600 + minute * 60 + second;  // below 86400
  absl::Time utc_wall =
      absl::FromUnixSeconds(DaysFromCivil(year, month, day) * 86400 + second_of_day) +
      absl::Nanoseconds(nanos);
  std::string_view zone = s.substr(pos);
  if (zone == "Z") return DateTime::UTC(utc_wall);

  int oh, om;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, oh) ||
      zone[3] != ':' || !Digits(zone, 4, 2, om)) {
    return bad("missing or malformed zone (want Z or +HH:MM)");
  }
  if (oh > 23) return bad("zone offset hour out of range");
  if (om > 59) return bad("zone offset minute out of range");
  int offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  absl::Time instant = utc_wall - absl::Seconds(offset);
  if (LocalSpanAt(instant).offset == offset) return DateTime::Local(instant);
  return DateTime::Fixed(instant, offset);
}

std::string FormatText(const DateTime& d) {
  std::string out;
  out.reserve(40);
  AppendText(d, out);
  return out;
}

void AppendText(const DateTime& d, std::string& out) {
  absl::TimeZone::CivilInfo c = d.Civil();
  TextBuffer text;
  text.PutDateAndTime(c, ' ');
  text.Put(' ');
  text.PutOffset(c.offset, /*colon=*/false);
  text.Put(' ');
  const bool named = c.zone_abbr != nullptr && *c.zone_abbr != '\0';
  if (!named) text.PutOffset(c.offset, /*colon=*/false);
  text.AppendTo(out);
  if (named) out.append(c.zone_abbr);
}

}  // namespace stage_wall::models
