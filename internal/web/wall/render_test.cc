/*
 * Checks the schedule's JSON, the reading of times from free text and the calendar feed against
 * exact expected texts. The calendar tests build days with Civil, Moscow and Perf, render them,
 * and undo the folding with Unfold, which also checks the line length and line ends. Values then
 * picks one property's values in event order, so an expected list also fixes how many events carry
 * that property. The folding test looks at the physical lines as well, since Unfold hides where
 * they were cut.
 */
#include "internal/web/wall/render.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "absl/strings/str_format.h"

namespace stage_wall::web::wall {
namespace {

using models::DateTime;
using models::Day;
using models::DayPerformance;
using ::testing::HasSubstr;
using ::testing::Not;

// Midnight in UTC at the start of the given date.
absl::Time Civil(int y, int m, int d) {
  return absl::FromCivil(absl::CivilDay(y, m, d), absl::UTCTimeZone());
}

// Midnight at +03:00 comes three hours before midnight UTC, hence the subtraction. The offset
// itself is given in seconds, 10800.
DateTime Moscow(int y, int m, int d) {
  return DateTime::Fixed(Civil(y, m, d) - absl::Hours(3), 3 * 3600);
}

// Fields left out stay empty, so a test sets only what it is about.
DayPerformance Perf(std::string name, std::string place, std::string start) {
  DayPerformance p;
  p.Name = std::move(name);
  p.Place = std::move(place);
  p.TimeStart = std::move(start);
  return p;
}

TEST(ScheduleJSON, GatewayNamesFileDatesAndFileEscaping) {
  DayPerformance p = Perf("Калинка </script> & \"Ко\"", "ДК\nзал", "18:30");
  p.TimeCollection = "17:00";
  // The literal is split because b is a hex digit: written in one piece, \x01b would be read as a
  // single escape.
  p.Numbers = {{"Барыня"},
               {"a\x01"
                "b\xff"}};
  p.Costumes = "красные\u2028";
  std::vector<Day> days = {
      {Moscow(2025, 3, 8), std::vector<DayPerformance>{p}},
      {DateTime(), std::nullopt},  // no date, no performance list
  };
  // The text already in the buffer must survive, which shows that the function appends.
  std::string out = "x";
  ASSERT_TRUE(AppendScheduleJSON(days, out).ok());
  EXPECT_EQ(out,
            "x{\"days\":[{\"date\":\"2025-03-08T00:00:00+03:00\",\"performances\":[{"
            "\"timeCollection\":\"17:00\",\"timeStart\":\"18:30\",\"place\":\"ДК\\nзал\","
            "\"name\":\"Калинка \\u003c/script\\u003e \\u0026 \\\"Ко\\\"\","
            "\"numbers\":[{\"name\":\"Барыня\"},{\"name\":\"a\\u0001b\\ufffd\"}],"
            "\"costumes\":\"красные\\u2028\"}]},"
            "{\"date\":\"0001-01-01T00:00:00Z\",\"performances\":[]}]}");

  std::string empty;
  ASSERT_TRUE(AppendScheduleJSON({}, empty).ok());
  EXPECT_EQ(empty, "{\"days\":[]}");
}

TEST(ParseTimeOfDay, Table) {
  struct Case {
    const char* text;
    std::optional<TimeOfDay> want;
  };
  // The refused rows matter as much as the others. In "118:30" the inner 18 must not be found,
  // since it follows a digit, and in "2025-03-08" neither 03 nor 08 may start a time after a
  // hyphen.
  const Case cases[] = {
      {"18:30", TimeOfDay{18, 30}},
      {"18.30", TimeOfDay{18, 30}},
      {"18-30", TimeOfDay{18, 30}},
      {"в 18:30", TimeOfDay{18, 30}},
      {"18ч", TimeOfDay{18, 0}},
      {"18 ч", TimeOfDay{18, 0}},
      {"18Ч", TimeOfDay{18, 0}},
      {"18ч30", TimeOfDay{18, 30}},
      {"9:05", TimeOfDay{9, 5}},
      {"начало в 9.00", TimeOfDay{9, 0}},
      {"18:30-20:00", TimeOfDay{18, 30}},
      {"12.03 в 18:00", TimeOfDay{18, 0}},  // a colon wins over a dot
      {"2 отделение, 19:00", TimeOfDay{19, 0}},
      {"00:00", TimeOfDay{0, 0}},
      {"23:59", TimeOfDay{23, 59}},
      {"", std::nullopt},
      {"вечером", std::nullopt},
      {"24:00", std::nullopt},
      {"18:60", std::nullopt},
      {"18:3", std::nullopt},
      {"118:30", std::nullopt},
      {"18:300", std::nullopt},
      {"18", std::nullopt},
      {"08.03.2025", std::nullopt},  // a date
      {"2025-03-08", std::nullopt},
      {"уточняется", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseTimeOfDay(c.text), c.want);
  }
}

// What follows the last CRLF is kept too, so a text that ends in CRLF gives an empty last element:
// "a\r\nb\r\n" becomes "a", "b" and "".
std::vector<std::string> SplitCRLF(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", start)) {
    out.push_back(text.substr(start, at - start));
    start = at + 2;
  }
  out.push_back(text.substr(start));
  return out;
}

// The logical lines of a calendar: folding undone, CRLF checked.
std::vector<std::string> Unfold(const std::string& ics) {
  EXPECT_TRUE(ics.size() >= 2 && ics.substr(ics.size() - 2) == "\r\n");
  std::vector<std::string> lines;
  for (const std::string& physical : SplitCRLF(ics)) {
    // Skips the empty element that SplitCRLF leaves after the final CRLF.
    if (physical.empty()) continue;
    // The limit of 75 octets does not count the CRLF, which is already split off.
    EXPECT_LE(physical.size(), 75u) << physical;
    EXPECT_EQ(physical.find('\n'), std::string_view::npos);
    if (!physical.empty() && physical[0] == ' ') {
      // Exactly one blank belongs to the fold; further ones are content. The first line of a
      // calendar must not start with a blank, as there would be no line to append to.
      lines.back().append(physical.substr(1));
    } else {
      lines.push_back(physical);
    }
  }
  return lines;
}

std::vector<std::string> Values(const std::vector<std::string>& lines, std::string_view name) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    // The name must be followed by a colon or a semicolon, so "DTSTART" also finds
    // DTSTART;VALUE=DATE:20250308, and "NAME" does not find X-WR-CALNAME, where it is not at the
    // start.
    if (l.compare(0, name.size(), name) == 0 && l.size() > name.size() &&
        (l[name.size()] == ':' || l[name.size()] == ';')) {
      // Cuts at the first colon, which drops the parameters and keeps later colons, such as those
      // in "в 18:30".
      out.push_back(l.substr(l.find(':') + 1));
    }
  }
  return out;
}

TEST(Calendar, EventsTimesAndAllDay) {
  DayPerformance a = Perf("Концерт", "ДК", "в 18:30");
  a.TimeCollection = "17:00";
  a.Numbers = {{"Калинка"}, {"Барыня"}};
  a.Costumes = "красные";
  // Five days with five performances give four events: the undated performance is left out, and
  // the last day has no list at all.
  std::vector<Day> days = {
      {DateTime::UTC(Civil(2025, 3, 8)), std::vector<DayPerformance>{a, Perf("Ёлка", "", "днём")}},
      // The day New York's clocks go forward.
      {DateTime::UTC(Civil(2025, 3, 9)), std::vector<DayPerformance>{Perf("Бал", "Зал", "18ч")}},
      {Moscow(2025, 3, 10), std::vector<DayPerformance>{Perf("Фестиваль", "Парк", "12.00")}},
      {DateTime(), std::vector<DayPerformance>{Perf("Без даты", "", "18:00")}},
      {DateTime::UTC(Civil(2025, 3, 11)), std::nullopt},
  };
  std::vector<std::string> lines =
      Unfold(RenderCalendar(days, {.stamp = absl::FromUnixSeconds(1741435509),
                                   .zone = absl::FixedTimeZone(0),
                                   .name = "Ансамбль"}));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "BEGIN:VCALENDAR");
  EXPECT_EQ(lines.back(), "END:VCALENDAR");
  EXPECT_THAT(lines, ::testing::Contains("VERSION:2.0"));
  EXPECT_THAT(lines, ::testing::Contains("X-WR-CALNAME:Ансамбль"));
  EXPECT_EQ(Values(lines, "SUMMARY"),
            (std::vector<std::string>{"Концерт", "Ёлка", "Бал", "Фестиваль"}));
  // Each of the four events carries the same stamp, taken from the options.
  EXPECT_EQ(Values(lines, "DTSTAMP"), std::vector<std::string>(4, "20250308T120509Z"));
  // "Ёлка" has no readable time and shows a bare date. "Фестиваль" at 12.00 in +03:00 becomes
  // 09:00 UTC although the options name a zone at offset zero.
  EXPECT_EQ(Values(lines, "DTSTART"),
            (std::vector<std::string>{"20250308T170000Z", "20250308", "20250309T180000Z",
                                      "20250310T090000Z"}));
  EXPECT_EQ(Values(lines, "DTEND"),
            (std::vector<std::string>{"20250308T203000Z", "20250309", "20250309T200000Z",
                                      "20250310T110000Z"}));
  EXPECT_THAT(lines, ::testing::Contains("DTSTART;VALUE=DATE:20250308"));
  // Three places for four events: an empty place writes no LOCATION line.
  EXPECT_EQ(Values(lines, "LOCATION"), (std::vector<std::string>{"ДК", "Зал", "Парк"}));
  // The line breaks and the comma between the numbers arrive escaped, as Unfold undoes only the
  // folding.
  EXPECT_EQ(Values(lines, "DESCRIPTION").front(),
            "Сбор: 17:00\\nНачало: в 18:30\\nМесто: ДК\\nНомера: Калинка\\, Барыня\\nКостюмы: "
            "красные");

  // Times of day are read in the service's zone: New York, across its change to summer time.
  lines = Unfold(RenderCalendar(days, {.zone = absl::FixedTimeZone(-5 * 3600)}));
  // 17:00 at five hours behind UTC is 22:00 UTC.
  EXPECT_EQ(Values(lines, "DTSTART")[0], "20250308T220000Z");
  absl::TimeZone new_york;
  // Needs the system's time zone data; without it the test stops here rather than compare times
  // from a wrong zone.
  ASSERT_TRUE(absl::LoadTimeZone("America/New_York", &new_york));
  lines = Unfold(RenderCalendar(days, {.zone = new_york}));
  EXPECT_EQ(Values(lines, "DTSTART")[0], "20250308T220000Z");
  // On 9 March New York is already four hours behind, so 18:00 gives 22:00 UTC. The offset of the
  // day before would give 23:00.
  EXPECT_EQ(Values(lines, "DTSTART")[2], "20250309T220000Z");
  EXPECT_EQ(Values(lines, "DTSTART")[3], "20250310T090000Z");  // a fixed offset stays its own
}

TEST(Calendar, StartsAtGatheringAndEndsAfterStart) {
  // Each row gives two free texts and an event length. In "в 17.45" with "вечером" only the
  // gathering is a time, so 60 minutes count from it and the event ends at 18:45.
  struct Case {
    const char* gathering;
    const char* start;
    int minutes;
    const char* dtstart;  // "" for an all-day event
    const char* dtend;
  } cases[] = {
      {"17:00", "18:30", 120, "20250308T170000Z", "20250308T203000Z"},
      {"", "18:30", 120, "20250308T183000Z", "20250308T203000Z"},
      {"17:00", "", 120, "20250308T170000Z", "20250308T190000Z"},
      {"в 17.45", "вечером", 60, "20250308T174500Z", "20250308T184500Z"},
      {"после обеда", "18ч", 90, "20250308T180000Z", "20250308T193000Z"},
      // A gathering after the curtain cannot be right: the start time stands.
      {"19:00", "18:30", 120, "20250308T183000Z", "20250308T203000Z"},
      {"17:00", "17:00", 30, "20250308T170000Z", "20250308T173000Z"},
      // Late in the evening, the end is the next day.
      {"22:30", "23:15", 120, "20250308T223000Z", "20250309T011500Z"},
      {"", "", 120, "", ""},
      {"сбор у входа", "по звонку", 120, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrFormat("%s / %s", c.gathering, c.start));
    DayPerformance p = Perf("Концерт", "ДК", c.start);
    p.TimeCollection = c.gathering;
    std::vector<Day> days = {{DateTime::UTC(Civil(2025, 3, 8)), std::vector<DayPerformance>{p}}};
    std::vector<std::string> lines =
        Unfold(RenderCalendar(days, {.event_length = absl::Minutes(c.minutes)}));
    if (*c.dtstart == '\0') {
      EXPECT_THAT(lines, ::testing::Contains("DTSTART;VALUE=DATE:20250308"));
      // Whole lines are compared here because Values would drop the VALUE=DATE parameter. The end
      // is the day after, being exclusive.
      EXPECT_THAT(lines, ::testing::Contains("DTEND;VALUE=DATE:20250309"));
    } else {
      EXPECT_EQ(Values(lines, "DTSTART"), std::vector<std::string>{c.dtstart});
      EXPECT_EQ(Values(lines, "DTEND"), std::vector<std::string>{c.dtend});
    }
  }
}

TEST(Calendar, NameAndShownTextsTrimmedUidsAsStored) {
  // The name starts with a blank and a no-break space, so trimming has to know more than ASCII
  // blanks.
  DayPerformance padded = Perf(" \u00A0Концерт\t", "  ДК ", "18:30");
  // The blank number in the middle must vanish without leaving a second comma.
  padded.Numbers = {{" Калинка "}, {"  "}, {"Барыня"}};
  padded.Costumes = " красные ";
  std::vector<Day> days = {{DateTime::UTC(Civil(2025, 3, 8)), std::vector<DayPerformance>{padded}}};
  std::vector<std::string> lines = Unfold(RenderCalendar(days, {}));
  EXPECT_THAT(lines, ::testing::Contains("NAME:Расписание"));
  EXPECT_THAT(lines, ::testing::Contains("X-WR-CALNAME:Расписание"));
  EXPECT_THAT(lines, ::testing::Contains("REFRESH-INTERVAL;VALUE=DURATION:PT15M"));
  EXPECT_THAT(lines, ::testing::Contains("X-PUBLISHED-TTL:PT15M"));
  EXPECT_EQ(Values(lines, "SUMMARY"), std::vector<std::string>{"Концерт"});
  EXPECT_EQ(Values(lines, "LOCATION"), std::vector<std::string>{"ДК"});
  // No gathering time is set, so the text starts at "Начало" with no empty line before it.
  EXPECT_EQ(Values(lines, "DESCRIPTION"),
            std::vector<std::string>{
                "Начало: 18:30\\nМесто: ДК\\nНомера: Калинка\\, Барыня\\nКостюмы: красные"});
  // The UID is made of the stored texts, so subscriptions made before keep their events.
  std::vector<Day> trimmed = {{DateTime::UTC(Civil(2025, 3, 8)),
                               std::vector<DayPerformance>{Perf("Концерт", "ДК", "18:30")}}};
  EXPECT_NE(Values(lines, "UID"), Values(Unfold(RenderCalendar(trimmed, {})), "UID"));
}

TEST(Calendar, UidFollowsDateNameAndPlace) {
  // Renders a single performance in a calendar of its own, so no UID used elsewhere can add a
  // suffix.
  auto uid = [](DayPerformance p, DateTime date) {
    std::vector<Day> days = {{date, std::vector<DayPerformance>{std::move(p)}}};
    return Values(Unfold(RenderCalendar(days, {})), "UID").at(0);
  };
  const DateTime d = DateTime::UTC(Civil(2025, 3, 8));
  const std::string base = uid(Perf("Концерт", "ДК", "18:30"), d);
  // The 128-bit hash gives 32 hex digits, and a first use has no suffix.
  EXPECT_THAT(base, ::testing::MatchesRegex("[0-9a-f]{32}@stage_wall"));
  // Start time, costumes and numbers are not part of the key, so a subscriber's event is updated
  // in place.
  DayPerformance edited = Perf("Концерт", "ДК", "19:00");
  edited.Costumes = "синие";
  edited.Numbers = {{"Калинка"}};
  EXPECT_EQ(uid(edited, d), base);
  EXPECT_NE(uid(Perf("Концерт", "ДК2", "18:30"), d), base);
  EXPECT_NE(uid(Perf("Концерт2", "ДК", "18:30"), d), base);
  EXPECT_NE(uid(Perf("Концерт", "ДК", "18:30"), DateTime::UTC(Civil(2025, 3, 9))), base);
  // Name and place are framed: moving text from one to the other is another event.
  EXPECT_NE(uid(Perf("Концерт Д", "К", "18:30"), d), base);

  // The same performance twice (two rows with one date) gives two events, not one UID twice.
  std::vector<Day> twice = {{d, std::vector<DayPerformance>{Perf("Концерт", "ДК", "")}},
                            {d, std::vector<DayPerformance>{Perf("Концерт", "ДК", "")}}};
  std::vector<std::string> uids = Values(Unfold(RenderCalendar(twice, {})), "UID");
  ASSERT_EQ(uids.size(), 2u);
  // The first event keeps the UID it would have alone. The count spans days, so the second one
  // differs although it stands under another Day entry.
  EXPECT_EQ(uids[0], base);
  EXPECT_NE(uids[1], uids[0]);
}

TEST(Calendar, TextEscapedAndFoldedWithinCharacters) {
  // One repeat is 11 octets, or 12 once its semicolon is escaped, so the summary's value has 480
  // octets and must be folded several times within two-byte letters.
  std::string long_name;
  for (int i = 0; i < 40; ++i) long_name += "Танец;";
  // The location mixes what AppendText treats differently: comma, backslash, CR LF, tab, two
  // control characters and an invalid byte. The literal is split before f, which would otherwise
  // extend the hex escape.
  DayPerformance p = Perf(long_name,
                          "a,b\\c\r\nd\te\x01\x7f"
                          "f\xff",
                          "");
  std::vector<Day> days = {{DateTime::UTC(Civil(2025, 3, 8)), std::vector<DayPerformance>{p}}};
  const std::string ics = RenderCalendar(days, {});
  // Every physical line is valid UTF-8 by itself: no sequence is cut by a fold.
  for (const std::string& line : SplitCRLF(ics)) {
    // A last byte of the form 11xxxxxx would be the lead of a sequence whose rest was moved to the
    // next line.
    ASSERT_TRUE(line.empty() || (static_cast<unsigned char>(line.back()) < 0x80 ||
                                 (static_cast<unsigned char>(line.back()) & 0xC0) != 0xC0))
        << line;
    if (!line.empty() && line[0] == ' ' && line.size() > 1) {
      // A byte of the form 10xxxxxx after the fold's blank would be the tail of a sequence begun
      // on the line before. Together the two checks catch a cut at any point of a sequence.
      EXPECT_NE(static_cast<unsigned char>(line[1]) & 0xC0, 0x80) << line;
    }
  }
  std::vector<std::string> lines = Unfold(ics);
  // Once unfolded, the value must be whole again, with only the semicolons changed.
  std::string want;
  for (int i = 0; i < 40; ++i) want += "Танец\\;";
  EXPECT_EQ(Values(lines, "SUMMARY"), std::vector<std::string>{want});
  // CR LF became one \n, the tab stayed, both control characters went, and the bad byte turned
  // into U+FFFD.
  EXPECT_EQ(Values(lines, "LOCATION"), std::vector<std::string>{"a\\,b\\\\c\\nd\te"
                                                                "f\xEF\xBF\xBD"});
  // Searches the raw output, so the character cannot hide in a property that the test does not
  // read.
  EXPECT_THAT(ics, Not(HasSubstr("\x01")));
}

}  // namespace
}  // namespace stage_wall::web::wall
