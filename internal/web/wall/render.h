// What the wall serves, rendered from the schedule's days: the schedule as JSON for web pages
// (the gateway's member names, dates as RFC 3339 text) and as an iCalendar feed (RFC 5545).
//
//   std::string json;
//   absl::Status s = AppendScheduleJSON(days, json);
//   // json: {"days":[{"date":"2025-03-08T00:00:00+03:00",...
//   std::string ics = RenderCalendar(days, {.stamp = modified});
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "internal/changes/changes.h"
#include "internal/models/day.h"

namespace stage_wall::web::wall {

// Appends {"days":[...]}: each day with "date" (RFC 3339, as in the schedule file) and
// "performances" (never null), each performance with "timeCollection", "timeStart", "place",
// "name", "numbers" and "costumes". Texts are escaped as in the schedule file, so '<', '>', '&',
// U+2028 and U+2029 never appear raw and the JSON can stand inside an HTML <script> element.
// On failure (a date that RFC 3339 cannot hold) `out` is unchanged.
absl::Status AppendScheduleJSON(const std::vector<models::Day>& days, std::string& out);

struct TimeOfDay {
  int hour = 0;
  int minute = 0;
  friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};

// The time of day that a free-text start or gathering time holds: "18:30", "18.30", "18-30", "в
// 18:30", "18ч", "18 ч 30". A time written with a colon wins over the other forms ("12.03 в 18:00"
// is 18:00). Nothing for text without a time of day.
std::optional<TimeOfDay> ParseTimeOfDay(std::string_view text);

struct CalendarOptions {
  // DTSTAMP of every event: when the schedule was last changed.
  absl::Time stamp = absl::UnixEpoch();
  // The zone that times of day are read in, for days dated in UTC or in the local zone (a day
  // written with a fixed offset keeps its offset). Events are written in UTC.
  absl::TimeZone zone = absl::UTCTimeZone();
  // NAME and X-WR-CALNAME.
  std::string name = "Расписание";
  // How long after its start time (or its gathering time, when only that is a time of day) a
  // timed event ends.
  absl::Duration event_length = absl::Minutes(120);
  // The change journal: an event whose performance changed gets SEQUENCE (how often) and
  // LAST-MODIFIED (when last); the others go without, as unrevised events (SEQUENCE 0 is the
  // default). Null: neither is written.
  std::shared_ptr<const changes::JournalView> history;
};

// One VEVENT per dated performance. It is timed (in UTC) when its gathering or its start time
// holds a time of day: it starts at the gathering time (unless that is after the start time) or
// else at the start time, and ends `event_length` after the start time (after the gathering time
// when only that is a time). Otherwise it is an all-day event. SUMMARY and LOCATION are the name
// and the place with their outer blanks cut; DESCRIPTION has a line for each of gathering, start,
// place, numbers and costumes that is not empty. The UID comes from the date, the name and the
// place as stored, so edits of the other fields update the same event. Days without a date give
// no events.
std::string RenderCalendar(const std::vector<models::Day>& days, const CalendarOptions& options);

}  // namespace stage_wall::web::wall
