/*
 * Turns the schedule's days into a JSON object and an iCalendar text. RenderCalendar walks the
 * days in order, reads times of day out of each performance's free texts with ParseTimeOfDay, and
 * writes a timed event or, without a time, an all-day one. Property escapes the free texts before
 * AppendLine folds the finished line; the order matters, since escaping makes a line longer. The
 * only state carried from event to event is the count of UIDs used in the same call.
 */
#include "internal/web/wall/render.h"

#include <xxhash.h>

#include <array>
#include <cstdint>
#include <map>

#include "absl/strings/str_format.h"
#include "internal/store/codec.h"
#include "internal/text/utf8.h"

namespace stage_wall::web::wall {
namespace {

using models::Day;
using models::DayPerformance;

}  // namespace

// The schedule's JSON has one encoder, the store's, whose web form this wraps.
absl::Status AppendScheduleJSON(const std::vector<Day>& days, std::string& out) {
  // The opening member is appended before the encoder can fail, so the old length is kept to cut
  // everything back to what the caller had.
  const size_t start = out.size();
  out.append("{\"days\":");
  if (absl::Status s = store::EncodeScheduleForWeb(days, out); !s.ok()) {
    out.resize(start);
    return s;
  }
  out.push_back('}');
  return absl::OkStatus();
}

// ---------------------------------------------------------------------------------------------
// Start times

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "ч" or "Ч" at s[i].
bool IsHourLetter(std::string_view s, size_t i) {
  // The letter takes two bytes in UTF-8. The bounds test comes first because i may be the end of
  // the text, as in "18".
  return i + 1 < s.size() && (s.substr(i, 2) == "\xD1\x87" || s.substr(i, 2) == "\xD0\xA7");
}

size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// A time of day starting at the digit s[i] (not preceded by a digit): H or HH, then a separator
// from `separators` and exactly two digits, or (when `hour_letter`) an optional blank, "ч" and
// optionally minutes.
std::optional<TimeOfDay> TimeAt(std::string_view s, size_t i, std::string_view separators,
                                bool hour_letter) {
  // Counting stops at a third digit, which is enough to refuse "118:30" as an hour.
  size_t j = i;
  while (j < s.size() && IsDigit(s[j]) && j - i < 3) ++j;
  const size_t digits = j - i;
  if (digits == 0 || digits > 2) return std::nullopt;
  int hour = s[i] - '0';
  if (digits == 2) hour = hour * 10 + (s[i + 1] - '0');
  if (hour > 23) return std::nullopt;
  auto two_digits = [&](size_t k) -> std::optional<int> {
    // A third digit after the two makes this another number, so "18:300" has no minutes and gives
    // no time.
    if (k + 1 < s.size() && IsDigit(s[k]) && IsDigit(s[k + 1]) &&
        (k + 2 == s.size() || !IsDigit(s[k + 2]))) {
      int m = (s[k] - '0') * 10 + (s[k + 1] - '0');
      if (m < 60) return m;
    }
    return std::nullopt;
  };
  if (j < s.size() && separators.find(s[j]) != std::string_view::npos) {
    const size_t k = j + 1;
    // "08.03.2025" is a date, not 08:03.
    const bool date = s[j] != ':' && k + 3 < s.size() && (s[k + 2] == '.' || s[k + 2] == '-') &&
                      IsDigit(s[k + 3]);
    // In "08.03.2025" k is 3, s[5] is a dot and s[6] a digit, hence a date. The colon is exempt,
    // so "18:30-20:00" still gives 18:30.
    if (std::optional<int> m = two_digits(k); m && !date) return TimeOfDay{hour, *m};
  }
  if (hour_letter) {
    size_t k = SkipBlanks(s, j);
    if (IsHourLetter(s, k)) {
      k = SkipBlanks(s, k + 2);
      // Minutes after the letter are optional: "18ч30" is 18:30, while "18ч" or a letter followed
      // by other text is the full hour.
      if (std::optional<int> m = two_digits(k)) return TimeOfDay{hour, *m};
      return TimeOfDay{hour, 0};
    }
  }
  return std::nullopt;
}

// Digits that continue a number or a date ("2025-03-08", "08.03") start no time of day.
bool ContinuesNumber(char c) { return IsDigit(c) || c == '.' || c == '-' || c == ':'; }

std::optional<TimeOfDay> FirstTime(std::string_view s, std::string_view separators,
                                   bool hour_letter) {
  for (size_t i = 0; i < s.size(); ++i) {
    // In "12.03 в 18:00" the 2 follows a digit and the 03 follows a dot, so neither is tried as an
    // hour.
    if (!IsDigit(s[i]) || (i > 0 && ContinuesNumber(s[i - 1]))) continue;
    if (std::optional<TimeOfDay> t = TimeAt(s, i, separators, hour_letter)) return t;
  }
  return std::nullopt;
}

}  // namespace

std::optional<TimeOfDay> ParseTimeOfDay(std::string_view text) {
  // The whole text is searched for a colon form before the looser forms get a turn; one pass with
  // all separators would read "12.03 в 18:00" as 12:03.
  if (std::optional<TimeOfDay> t = FirstTime(text, ":", false)) return t;
  return FirstTime(text, ".-", true);
}

// ---------------------------------------------------------------------------------------------
// iCalendar

namespace {

// Appends one content line, folded so that no line exceeds 75 octets (a continuation line
// starts with a blank), never inside a UTF-8 sequence, and ended by CRLF.
void AppendLine(std::string& out, std::string_view line) {
  size_t width = 0;  // octets on the current physical line
  for (size_t i = 0; i < line.size();) {
    size_t n = 1;
    const unsigned char c = static_cast<unsigned char>(line[i]);
    // WellFormedLength gives 0 for a malformed sequence; taking at least one byte keeps the loop
    // moving.
    if (c >= 0x80) n = std::max<size_t>(1, text::WellFormedLength(line, i));
    if (width + n > 75) {
      out.append("\r\n ");
      // The blank that opens a continuation line counts towards the 75 octets, which leaves 74 for
      // content.
      width = 1;
    }
    out.append(line.substr(i, n));
    width += n;
    i += n;
  }
  out.append("\r\n");
}

// TEXT value escaping: backslash, semicolon and comma escaped, line breaks as \n, other control
// characters dropped, invalid UTF-8 as U+FFFD.
void AppendText(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = text::WellFormedLength(s, i);
      if (n == 0) {
        // One replacement character stands for one bad byte, and reading resumes at the very next
        // byte.
        out.append("\xEF\xBF\xBD");
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    if (c == '\r' || c == '\n') {
      out.append("\\n");
      // CR LF is a single break and gives one \n; a lone CR or LF gives one as well.
      i += c == '\r' && i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
      continue;
    }
    ++i;
    if (c == '\\' || c == ';' || c == ',') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t' || (c >= 0x20 && c != 0x7F)) {
      out.push_back(static_cast<char>(c));
    }
  }
}

// Only values pass through here. Fixed lines go to AppendLine directly, as their semicolons and
// colons are syntax and must not be escaped.
std::string Property(std::string_view name, std::string_view text) {
  std::string line(name);
  line.push_back(':');
  AppendText(line, text);
  return line;
}

int Minutes(const TimeOfDay& t) { return t.hour * 60 + t.minute; }

std::string UTCStamp(absl::Time t) {
  return absl::FormatTime("%Y%m%dT%H%M%SZ", t, absl::UTCTimeZone());
}

// Joins the filled fields with real line breaks, which Property later turns into \n. The times
// appear as they were typed, so a text like "вечером" still reaches the reader.
std::string Description(const DayPerformance& p) {
  std::string text;
  auto field = [&](std::string_view label, std::string_view value) {
    value = text::TrimWhiteSpace(value);
    if (value.empty()) return;
    if (!text.empty()) text.push_back('\n');
    text.append(label).append(value);
  };
  field("Сбор: ", p.TimeCollection);
  field("Начало: ", p.TimeStart);
  field("Место: ", p.Place);
  std::string numbers;
  for (const models::Number& n : p.Numbers) {
    const std::string_view name = text::TrimWhiteSpace(n.Name);
    if (name.empty()) continue;
    if (!numbers.empty()) numbers.append(", ");
    numbers.append(name);
  }
  field("Номера: ", numbers);
  field("Костюмы: ", p.Costumes);
  return text;
}

}  // namespace

std::string RenderCalendar(const std::vector<Day>& days, const CalendarOptions& options) {
  std::string out;
  AppendLine(out, "BEGIN:VCALENDAR");
  AppendLine(out, "VERSION:2.0");
  AppendLine(out, "PRODID:-//stage_wall//schedule//RU");
  AppendLine(out, "CALSCALE:GREGORIAN");
  AppendLine(out, "METHOD:PUBLISH");
  AppendLine(out, Property("NAME", options.name));
  AppendLine(out, Property("X-WR-CALNAME", options.name));
  // Both properties ask subscribers to fetch the feed again every 15 minutes; like the two name
  // lines, they serve clients that know only one of the forms.
  AppendLine(out, "REFRESH-INTERVAL;VALUE=DURATION:PT15M");
  AppendLine(out, "X-PUBLISHED-TTL:PT15M");
  const std::string stamp = "DTSTAMP:" + UTCStamp(options.stamp);
  std::map<std::string, int> seen;  // UID -> times used, so that repeated events stay distinct
  for (const Day& day : days) {
    if (day.Date.IsZero() || !day.Performances) continue;
    const absl::TimeZone::CivilInfo civil = day.Date.Civil();
    // The date is read in the day's own offset: midnight of 10 March at +03:00 is still 9 March in
    // UTC but counts as the 10th.
    const absl::CivilDay date(civil.cs);
    const std::string ymd = absl::StrFormat("%04d%02d%02d", date.year(), date.month(), date.day());
    for (const DayPerformance& p : *day.Performances) {
      // The date, name and place identify the event, each framed by its length.
      const std::string key =
          absl::StrFormat("%s/%d:%s/%d:%s", ymd, p.Name.size(), p.Name, p.Place.size(), p.Place);
      // "Концерт" in "ДК" on 8 March 2025 has the key 20250308/14:Концерт/4:ДК, with lengths in
      // bytes. Changing the key or the hash would give every event a new UID, and subscribers
      // would see them as other events.
      const XXH128_hash_t h = XXH3_128bits(key.data(), key.size());
      std::string uid = absl::StrFormat("%016x%016x", h.high64, h.low64);
      // The first use keeps the plain UID, the second gets "-2", the third "-3". The suffix
      // therefore depends on the order of the days and performances.
      if (int n = seen[uid]++; n > 0) uid += absl::StrFormat("-%d", n + 1);

      AppendLine(out, "BEGIN:VEVENT");
      AppendLine(out, "UID:" + uid + "@stage_wall");
      AppendLine(out, stamp);
      if (const changes::PerformanceHistory* h =
              options.history ? options.history->Find(changes::PerformanceRef::Of(day, p))
                              : nullptr) {
        AppendLine(out, absl::StrFormat("SEQUENCE:%d", h->sequence));
        AppendLine(out, "LAST-MODIFIED:" + UTCStamp(h->last_modified));
      }
      std::optional<TimeOfDay> gathering = ParseTimeOfDay(p.TimeCollection);
      const std::optional<TimeOfDay> start = ParseTimeOfDay(p.TimeStart);
      // A gathering after the curtain is a slip of the sheet: the start time stands.
      if (gathering && start && Minutes(*gathering) > Minutes(*start)) gathering.reset();
      if (gathering || start) {
        // With a fixed +03:00, 12:00 is written as 09:00 UTC whatever options.zone says.
        const absl::TimeZone zone = day.Date.zone() == models::DateTime::Zone::kFixed
                                        ? absl::FixedTimeZone(civil.offset)
                                        : options.zone;
        auto at = [&](const TimeOfDay& t) {
          // FromCivil gives a time even for a clock reading that a change to or from summer time
          // skips or repeats.
          return absl::FromCivil(
              absl::CivilMinute(date.year(), date.month(), date.day(), t.hour, t.minute), zone);
        };
        // Gathering at 17:00 and a start at 18:30 with 120 minutes give 17:00 to 20:30. The length
        // is added to an absolute time, so an end past midnight falls on the next date.
        AppendLine(out, "DTSTART:" + UTCStamp(at(gathering ? *gathering : *start)));
        AppendLine(out,
                   "DTEND:" + UTCStamp(at(start ? *start : *gathering) + options.event_length));
      } else {
        // DTEND is exclusive, so a one-day event ends on the following day; CivilDay carries over
        // the ends of months and years.
        const absl::CivilDay next = date + 1;
        AppendLine(out, absl::StrFormat("DTSTART;VALUE=DATE:%s", ymd));
        AppendLine(out, absl::StrFormat("DTEND;VALUE=DATE:%04d%02d%02d", next.year(), next.month(),
                                        next.day()));
      }
      AppendLine(out, Property("SUMMARY", text::TrimWhiteSpace(p.Name)));
      if (std::string_view place = text::TrimWhiteSpace(p.Place); !place.empty()) {
        AppendLine(out, Property("LOCATION", place));
      }
      if (std::string d = Description(p); !d.empty()) AppendLine(out, Property("DESCRIPTION", d));
      AppendLine(out, "END:VEVENT");
    }
  }
  AppendLine(out, "END:VCALENDAR");
  return out;
}

}  // namespace stage_wall::web::wall
