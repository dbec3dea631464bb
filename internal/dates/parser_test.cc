/*
 * Tests the date parser against a stepped clock, so that the current year is whatever a test sets.
 * Tables of cell texts check the accepted dates, including days that roll over into other months,
 * and the exact text of each rejection. Further tests cover the reading of day and month as
 * written, the moment the year changes, days far outside the usual calendar, and the default real
 * clock. Expected instants are built in the process's local zone, which has to be pinned to Moscow
 * before its first use.
 */
#include "internal/dates/parser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "absl/time/civil_time.h"
#include "internal/clock/clock_testing.h"
#include "internal/models/date_time.h"
#include "tests/support/fixtures.h"

namespace stage_wall::dates {
namespace {

// The local zone is read once per process; pin it before anything asks for it.
const bool kMoscow = support::UseLocalZone("Europe/Moscow");

// Each test gets its own fixture object and so a fresh clock. Parsers keep a reference to that
// clock, so they must not outlive the test.
class DateParserTest : public ::testing::Test {
 protected:
  // Fails the suite at once if the zone was read before the pin took effect; otherwise the wanted
  // instants would be off in ways that are hard to trace.
  static void SetUpTestSuite() { ASSERT_EQ(models::LocalZone().name(), "Europe/Moscow"); }

  static absl::Time Local(absl::CivilSecond cs) { return absl::FromCivil(cs, models::LocalZone()); }

  // A parser whose clock reads noon of 15 June of `year`, local time.
  std::unique_ptr<IDateParser> InYear(int year) {
    // The middle of the year is far from New Year in any time zone, so these cases cannot depend
    // on the zone for their year.
    clock_.SetWall(Local(absl::CivilSecond(year, 6, 15, 12, 0, 0)));
    return NewDateParser(clock_);
  }

  clock::FakeClock clock_;
};

// Days outside the month are carried over, not refused. Day 60 of February 2025 is 60 - 28 = 32
// March, hence 1 April; in the leap year 2024 it is 60 - 29 = 31 March. Counting back, day 0 of
// March 2025 is 28 February and day -1 is 27 February.
TEST_F(DateParserTest, ParsesDayAndMonth) {
  struct Case {
    const char* name;
    int year;  // of the pinned clock
    std::string text;
    int y, m, d;  // wanted, before normalisation
  } cases[] = {
      {"plain", 2025, "15 марта", 2025, 3, 15},
      {"upper case", 2025, "15 МАРТА", 2025, 3, 15},
      {"title case", 2025, "15 Марта", 2025, 3, 15},
      {"every month", 2025, "1 января", 2025, 1, 1},
      {"february", 2025, "2 февраля", 2025, 2, 2},
      {"april", 2025, "3 апреля", 2025, 4, 3},
      {"may", 2025, "4 мая", 2025, 5, 4},
      {"june", 2025, "5 ИЮНЯ", 2025, 6, 5},
      {"july", 2025, "6 июля", 2025, 7, 6},
      {"august", 2025, "7 августа", 2025, 8, 7},
      {"september", 2025, "8 сентября", 2025, 9, 8},
      {"october", 2025, "9 октября", 2025, 10, 9},
      {"november", 2025, "10 ноября", 2025, 11, 10},
      {"december", 2025, "11 декабря", 2025, 12, 11},
      {"white space around and between", 2025, " \t15  \n марта\r\n", 2025, 3, 15},
      {"no-break space", 2025, "15\u00a0марта", 2025, 3, 15},
      {"next line U+0085", 2025, "15\u0085марта", 2025, 3, 15},
      {"em space and ideographic space", 2025, "\u300015\u2003марта\u3000", 2025, 3, 15},
      {"a written year is ignored", 2025, "15 марта 2020", 2025, 3, 15},
      {"leading zero", 2025, "05 мая", 2025, 5, 5},
      {"plus sign", 2025, "+5 мая", 2025, 5, 5},
      {"many leading zeros", 2025, "000000000000000000000000015 марта", 2025, 3, 15},
      {"31 April rolls into May", 2025, "31 апреля", 2025, 5, 1},
      {"day 0 is the last day of the previous year", 2025, "0 января", 2024, 12, 31},
      {"32 December rolls into the next year", 2025, "32 декабря", 2026, 1, 1},
      {"60 February, common year", 2025, "60 февраля", 2025, 4, 1},
      {"60 February, leap year", 2024, "60 февраля", 2024, 3, 31},
      {"29 February, common year", 2025, "29 февраля", 2025, 3, 1},
      {"negative day counts back", 2025, "-1 марта", 2025, 2, 27},
      {"minus zero", 2025, "-0 марта", 2025, 2, 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The parser is a temporary that lives to the end of this statement; the result is a value and
    // does not need it afterwards.
    absl::StatusOr<models::DateTime> got = InYear(c.year)->Parse(c.text);
    ASSERT_TRUE(got.ok()) << got.status();
    // Compares whole DateTime values, with the wanted one built through the same Local factory
    // that the parser uses.
    EXPECT_EQ(*got, models::DateTime::Local(Local(absl::CivilSecond(c.y, c.m, c.d, 0, 0, 0))));
  }
}

// The checks run in a fixed order, so a text with several mistakes reports the first: the number
// of fields, then the day, then the month, and last the range of the resulting instant. "x март"
// therefore complains about the day. Quoted day texts show escapes such as \xff, while an
// ill-formed byte in a month appears as U+FFFD.
TEST_F(DateParserTest, RejectsWithItsMessages) {
  // 200000000000000 fits int64 as a day number, but times 86400 it is about 1.73e19 seconds, above
  // the 9.22e18 that an int64 count of seconds can hold. It thus passes the number check and fails
  // on the range.
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"one field", "15", "Неверный формат даты, ожидалось 'День Месяц', получено: '15'"},
      {"dotted", "15.03", "Неверный формат даты, ожидалось 'День Месяц', получено: '15.03'"},
      {"glued", "15марта", "Неверный формат даты, ожидалось 'День Месяц', получено: '15марта'"},
      {"untrimmed in the message", "  15\t",
       "Неверный формат даты, ожидалось 'День Месяц', получено: '  15\t'"},
      {"white space only", " \u00a0 ",
       "Неверный формат даты, ожидалось 'День Месяц', получено: ' \u00a0 '"},
      {"empty", "", "Неверный формат даты, ожидалось 'День Месяц', получено: ''"},
      {"one bad field fails on the format", "x",
       "Неверный формат даты, ожидалось 'День Месяц', получено: 'x'"},
      {"zero-width space is not white space", "15\u200bмарта",
       "Неверный формат даты, ожидалось 'День Месяц', получено: '15\u200bмарта'"},
      {"a word", "пятнадцатое марта",
       "Не удалось получить день: parsing \"пятнадцатое\": invalid syntax"},
      {"both wrong fails on the day", "x март",
       "Не удалось получить день: parsing \"x\": invalid syntax"},
      {"sign alone", "+ марта", "Не удалось получить день: parsing \"+\": invalid syntax"},
      {"underscore", "1_000 марта", "Не удалось получить день: parsing \"1_000\": invalid syntax"},
      {"full-width digits", "１５ марта",
       "Не удалось получить день: parsing \"１５\": invalid syntax"},
      {"two signs", "--1 марта", "Не удалось получить день: parsing \"--1\": invalid syntax"},
      {"quotes escaped", "1\"\\\x01\xff марта",
       "Не удалось получить день: parsing \"1\\\"\\\\\\x01\\xff\": invalid syntax"},
      {"twenty nines", "99999999999999999999 марта",
       "Не удалось получить день: parsing \"99999999999999999999\": value out of range"},
      {"just past int64", "9223372036854775808 марта",
       "Не удалось получить день: parsing \"9223372036854775808\": value out of range"},
      {"just past int64 below", "-9223372036854775809 марта",
       "Не удалось получить день: parsing \"-9223372036854775809\": value out of range"},
      {"largest int64 overflows the calendar", "9223372036854775807 марта",
       "Не удалось получить день: day 9223372036854775807 puts the date out of range"},
      {"smallest int64 overflows the calendar", "-9223372036854775808 марта",
       "Не удалось получить день: day -9223372036854775808 puts the date out of range"},
      {"just past the last instant", "200000000000000 марта",
       "Не удалось получить день: day 200000000000000 puts the date out of range"},
      {"nominative", "15 март", "Неизвестный месяц: март"},
      {"named lower-cased", "15 Мар", "Неизвестный месяц: мар"},
      {"comma stays", "15 марта,", "Неизвестный месяц: марта,"},
      {"latin", "15 MARCH", "Неизвестный месяц: march"},
      {"month number", "15 03", "Неизвестный месяц: 03"},
      {"ill-formed bytes shown as U+FFFD", "15 м\xd0", "Неизвестный месяц: м\ufffd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<models::DateTime> got = InYear(2025)->Parse(c.text);
    ASSERT_FALSE(got.ok());
    // The whole message is compared, so any change of wording in the parser has to be made here
    // too.
    EXPECT_EQ(got.status().message(), c.message);
  }
}

// Needs no clock, as no year enters the result: day 33 stays 33 with month 1 instead of becoming 2
// February. A cell with a bad day, an unknown month or a single field gives nullopt.
TEST(ReadDayMonthTest, TheDayAndMonthAsWritten) {
  struct Case {
    const char* date;
    std::optional<DayMonth> want;
  } cases[] = {
      {"15 марта", DayMonth{15, 3}},           {"\u00A033\tЯНВАРЯ 2020", DayMonth{33, 1}},
      {"-1 марта", DayMonth{-1, 3}},           {"+05 мая", DayMonth{5, 5}},
      {"4000000 марта", DayMonth{4000000, 3}}, {"15", std::nullopt},
      {"пятнадцатое марта", std::nullopt},     {"15 мартобря", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    std::optional<DayMonth> got = ReadDayMonth(c.date);
    // Must stop the test on a mismatch, because the lines below dereference both optionals once
    // got has a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->day, c.want->day);
      EXPECT_EQ(got->month, c.want->month);
    }
  }
}

TEST_F(DateParserTest, YearIsTheLocalYearAtTheCall) {
  // Midnight in Moscow, which is 21:00 UTC on 31 December 2025; a parser that took the UTC year
  // would still answer 2025 at this instant.
  absl::Time new_year = Local(absl::CivilSecond(2026, 1, 1, 0, 0, 0));
  struct Case {
    const char* name;
    absl::Time now;
    int want_year;
  } cases[] = {
      {"just before local midnight", new_year - absl::Nanoseconds(1), 2025},
      {"at local midnight", new_year, 2026},
      // 21:30 UTC on 31 December is already 1 January in Moscow.
      {"local year, not UTC", new_year + absl::Minutes(30), 2026},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.SetWall(c.now);
    // The day and month are the same in each case, so only the year read from the clock can change
    // the result.
    absl::StatusOr<models::DateTime> got = NewDateParser(clock_)->Parse("15 марта");
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, models::DateTime::Local(Local(absl::CivilSecond(c.want_year, 3, 15, 0, 0, 0))));
  }
  // The clock is read at each call, not when the parser is built.
  clock_.SetWall(new_year - absl::Seconds(1));
  // One parser serves both calls. The clock starts one second before New Year and moves two
  // seconds, ending one second after it; Advance carries the wall time along with the steady time.
  std::unique_ptr<IDateParser> p = NewDateParser(clock_);
  absl::StatusOr<models::DateTime> before = p->Parse("1 января");
  clock_.Advance(std::chrono::seconds(2));
  absl::StatusOr<models::DateTime> after = p->Parse("1 января");
  ASSERT_TRUE(before.ok() && after.ok());
  // From 1 January 2025 to 1 January 2026 is 365 days, as 2025 is not a leap year and Moscow's
  // offset does not change in it.
  EXPECT_EQ(after->instant() - before->instant(), absl::Hours(24 * 365));
}

// Far beyond the year 9999 the result is still exact: no wrap-around that would look like a
// plausible date.
TEST_F(DateParserTest, HugeDayCountsWholeDays) {
  absl::Time first_of_march = Local(absl::CivilSecond(2025, 3, 1, 0, 0, 0));
  // The larger magnitude, 1e14 days, is 8.64e18 seconds and still fits int64, so these days must
  // parse where 2e14 is refused. 4000000 days are some 10950 years, which lands beyond the year
  // 12000.
  for (int64_t day : {int64_t{4000000}, int64_t{100000000000000}, int64_t{-100000000000000}}) {
    SCOPED_TRACE(day);
    absl::StatusOr<models::DateTime> got = InYear(2025)->Parse(std::to_string(day) + " марта");
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(got->zone(), models::DateTime::Zone::kLocal);
    absl::TimeZone::CivilInfo civil = got->Civil();
    // CivilDay drops the time of day, so converting back gives an equal value only if that time
    // was 00:00:00.
    EXPECT_EQ(absl::CivilSecond(absl::CivilDay(civil.cs)), civil.cs);  // midnight
    if (day > 0) {
      // Moscow keeps +03:00 without summer time from 2014 on, so whole days it is.
      EXPECT_EQ(got->instant() - first_of_march, absl::Hours(24) * (day - 1));
      EXPECT_GT(civil.cs.year(), 9999);
    } else {
      // 1e14 days are roughly 2.7e11 years, so the year must lie below -1e11. Only the year is
      // checked, because Moscow's offset in the distant past differs from today's and the distance
      // is not a whole number of 24-hour days.
      EXPECT_LT(civil.cs.year(), -100000000000);
    }
  }
}

// Calls NewDateParser without an argument, which no other test here does. Day 1 of January cannot
// roll over, so the year of the result is the year the parser read.
TEST_F(DateParserTest, DefaultClockIsTheRealOne) {
  absl::StatusOr<models::DateTime> got = NewDateParser()->Parse("1 января");
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->Civil().cs.year(), models::LocalZone().At(absl::Now()).cs.year());
}

}  // namespace
}  // namespace stage_wall::dates
