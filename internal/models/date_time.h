// The schedule's date-time value: an instant with nanosecond precision and the zone it is
// expressed in (UTC, the process's local zone, or an unnamed fixed offset). The default value is
// the zero date-time, 0001-01-01 00:00:00 UTC, which stands for "no date".
//
//   DateTime d = DateTime::Local(absl::FromCivil(absl::CivilDay(2025, 3, 8), LocalZone()));
//   FormatText(d);     // "2025-03-08 00:00:00 +0300 MSK" under TZ=Europe/Moscow
//   FormatRFC3339(d);  // "2025-03-08T00:00:00+03:00"
#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace stage_wall::models {

// The process's local zone, looked up once (it honours TZ).
const absl::TimeZone& LocalZone();

class DateTime {
 public:
  enum class Zone { kUTC, kLocal, kFixed };

  // The zero date-time.
  DateTime() = default;

  static DateTime UTC(absl::Time t) { return DateTime(t, Zone::kUTC, 0); }
  static DateTime Local(absl::Time t) { return DateTime(t, Zone::kLocal, 0); }
  // `offset_seconds` east of UTC, with no zone name.
  static DateTime Fixed(absl::Time t, int offset_seconds) {
    return DateTime(t, Zone::kFixed, offset_seconds);
  }

  absl::Time instant() const { return instant_; }
  Zone zone() const { return zone_; }
  bool IsZero() const { return *this == DateTime(); }

  // The value broken down in its own zone. For a fixed zone `zone_abbr` is empty.
  absl::TimeZone::CivilInfo Civil() const;

  friend bool operator==(const DateTime&, const DateTime&) = default;

 private:
  DateTime(absl::Time t, Zone zone, int offset) : instant_(t), zone_(zone), offset_(offset) {}

  // 0001-01-01T00:00:00Z.
  absl::Time instant_ = absl::FromUnixSeconds(-62135596800);
  Zone zone_ = Zone::kUTC;
  int offset_ = 0;  // seconds east of UTC, kFixed only
};

// RFC 3339 in the value's own zone: "2025-03-15T00:00:00+03:00", "...Z" at offset zero, with
// ".123" (nine digits, trailing zeros dropped) only for a non-zero fraction. Fails for a year
// outside 0..9999.
absl::StatusOr<std::string> FormatRFC3339(const DateTime& d);
// Appends the same text to `out`; on failure `out` is unchanged.
absl::Status AppendRFC3339(const DateTime& d, std::string& out);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)". "Z" gives UTC; an offset gives the
// local zone when it has exactly that offset at that instant, otherwise a fixed zone. Fraction
// digits beyond the ninth are dropped.
absl::StatusOr<DateTime> ParseRFC3339(std::string_view text);

// "2006-01-02 15:04:05.5 -0700 MST": the fraction only when non-zero, the offset without a colon,
// then the zone's abbreviation (the offset again for a fixed zone).
std::string FormatText(const DateTime& d);
// Appends the same text to `out`.
void AppendText(const DateTime& d, std::string& out);

}  // namespace stage_wall::models
