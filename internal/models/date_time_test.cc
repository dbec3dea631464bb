/*
 * Pins the process to Moscow time, then compares both text writers, the RFC 3339 parser and the
 * civil breakdown with expected values. Instants come from civil times in UTC or in the local
 * zone, and most tests walk a table under SCOPED_TRACE so that a failure names its case. The
 * breakdown test has no table of answers: it takes the zone library's result for the same instant
 * as the truth. The zone has to be pinned before LocalZone is first called, because the lookup
 * happens once per process.
 */
#include "internal/models/date_time.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/status_matchers.h"

namespace stage_wall::models {
namespace {

// The local zone is read once per process; these tests pin it to Moscow (UTC+3, "MSK").
const bool kMoscow = support::UseLocalZone("Europe/Moscow");

class DateTimeTest : public ::testing::Test {
 protected:
  // Without this check, a zone that was read too early would surface as many wrong offsets in the
  // cases below instead of one clear message.
  static void SetUpTestSuite() { ASSERT_EQ(LocalZone().name(), "Europe/Moscow"); }
};

// With the time arguments left out this is UTC midnight. CivilSecond carries overflowing fields
// into the next unit, so a mistyped day gives another date and not an error.
absl::Time Utc(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0) {
  return absl::FromCivil(absl::CivilSecond(y, m, d, hh, mm, ss), absl::UTCTimeZone());
}

TEST_F(DateTimeTest, Formats) {
  absl::Time msk_midnight = absl::FromCivil(absl::CivilDay(2025, 3, 8), LocalZone());
  struct Case {
    const char* name;
    // One value is written in both forms. For example, 19:00 UTC on 7 March at +05:00 is midnight
    // on the 8th, and 23:59:59 on 31 December at +00:45 is 00:44:59 in the next year. Its
    // 102030400 ns keep their inner zeros and lose the two trailing ones: .1020304.
    DateTime value;
    const char* rfc3339;
    const char* text;
  } cases[] = {
      {"zero", DateTime(), "0001-01-01T00:00:00Z", "0001-01-01 00:00:00 +0000 UTC"},
      {"local midnight", DateTime::Local(msk_midnight), "2025-03-08T00:00:00+03:00",
       "2025-03-08 00:00:00 +0300 MSK"},
      {"utc", DateTime::UTC(Utc(2025, 3, 15)), "2025-03-15T00:00:00Z",
       "2025-03-15 00:00:00 +0000 UTC"},
      {"fixed east", DateTime::Fixed(Utc(2025, 3, 7, 19), 5 * 3600), "2025-03-08T00:00:00+05:00",
       "2025-03-08 00:00:00 +0500 +0500"},
      {"fixed west with minutes", DateTime::Fixed(Utc(2025, 3, 8, 3, 30), -(3 * 3600 + 30 * 60)),
       "2025-03-08T00:00:00-03:30", "2025-03-08 00:00:00 -0330 -0330"},
      {"half a second", DateTime::UTC(Utc(2025, 3, 8) + absl::Milliseconds(500)),
       "2025-03-08T00:00:00.5Z", "2025-03-08 00:00:00.5 +0000 UTC"},
      {"one nanosecond", DateTime::UTC(Utc(2025, 3, 8) + absl::Nanoseconds(1)),
       "2025-03-08T00:00:00.000000001Z", "2025-03-08 00:00:00.000000001 +0000 UTC"},
      {"year 0", DateTime::UTC(Utc(0, 1, 1)), "0000-01-01T00:00:00Z",
       "0000-01-01 00:00:00 +0000 UTC"},
      {"inner zeros of a fraction",
       DateTime::Fixed(Utc(2025, 12, 31, 23, 59, 59) + absl::Nanoseconds(102030400), 45 * 60),
       "2026-01-01T00:44:59.1020304+00:45", "2026-01-01 00:44:59.1020304 +0045 +0045"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::string> rfc = FormatRFC3339(c.value);
    // Reading the value of a failed StatusOr would end the program, so the status is asserted
    // first. A failure here also leaves the remaining cases unrun.
    ASSERT_TRUE(rfc.ok()) << rfc.status();
    EXPECT_EQ(*rfc, c.rfc3339);
    EXPECT_EQ(FormatText(c.value), c.text);
  }
}

// The text form has no year range: years past four digits and before year 0 keep printf's form.
TEST_F(DateTimeTest, TextFormsAnyYear) {
  EXPECT_EQ(FormatText(DateTime::UTC(Utc(12345, 6, 7))), "12345-06-07 00:00:00 +0000 UTC");
  // The minus sign takes one of the four places of the zero-padded year, so -5 becomes -005 and
  // not -0005.
  EXPECT_EQ(FormatText(DateTime::UTC(Utc(-5, 6, 7))), "-005-06-07 00:00:00 +0000 UTC");
}

TEST_F(DateTimeTest, YearOutsideFourDigitsCannotBeWritten) {
  // These are the nearest years on either side of the range 0..9999.
  for (int year : {10000, -1}) {
    SCOPED_TRACE(year);
    // Starting from non-empty text shows that a failure neither clears the string nor leaves a
    // half-written date behind it.
    std::string out = "kept";
    EXPECT_FALSE(AppendRFC3339(DateTime::UTC(Utc(year, 6, 1)), out).ok());
    EXPECT_EQ(out, "kept");
  }
  // Midnight in Moscow on the last day of 9999 is 21:00 UTC on the day before, so the year is
  // still within range.
  absl::Time late_local = absl::FromCivil(absl::CivilDay(9999, 12, 31), LocalZone());
  EXPECT_TRUE(FormatRFC3339(DateTime::Local(late_local)).ok());
}

TEST_F(DateTimeTest, ParsesZonesByTheirOffset) {
  absl::Time msk_midnight = absl::FromCivil(absl::CivilDay(2025, 3, 8), LocalZone());
  struct Case {
    const char* text;
    // Equality covers the instant, the kind of zone and the offset. +00:00 must therefore give a
    // fixed zone with offset 0 and not UTC, although both name the same instant. Midnight at
    // +04:00 in July 2015 is 20:00 UTC on 30 June, when Moscow was at +03:00, so that case stays
    // fixed.
    DateTime want;
  } cases[] = {
      {"2025-03-08T00:00:00+03:00", DateTime::Local(msk_midnight)},
      {"2025-03-08T00:00:00Z", DateTime::UTC(Utc(2025, 3, 8))},
      {"0001-01-01T00:00:00Z", DateTime()},
      {"2025-03-08T00:00:00+05:00", DateTime::Fixed(Utc(2025, 3, 7, 19), 5 * 3600)},
      // Moscow was at +04:00 in summer 2011 and +03:00 in summer 2015.
      {"2011-07-01T00:00:00+04:00",
       DateTime::Local(absl::FromCivil(absl::CivilDay(2011, 7, 1), LocalZone()))},
      {"2015-07-01T00:00:00+04:00", DateTime::Fixed(Utc(2015, 6, 30, 20), 4 * 3600)},
      {"2025-03-08T00:00:00+00:00", DateTime::Fixed(Utc(2025, 3, 8), 0)},
      {"2025-03-08T00:00:00.1234567891Z",
       DateTime::UTC(Utc(2025, 3, 8) + absl::Nanoseconds(123456789))},
      {"2024-02-29T23:59:59Z", DateTime::UTC(Utc(2024, 2, 29, 23, 59, 59))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    absl::StatusOr<DateTime> got = ParseRFC3339(c.text);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(DateTimeTest, RejectsMalformedText) {
  // Each text breaks one rule: separators, letter case, digit counts, field ranges or trailing
  // characters. 29 February fails here because 2025 is a common year, while the table above
  // accepts it for 2024. Second 60 is refused as well, so leap seconds cannot be read.
  for (const char* text :
       {"", "2025-03-08", "2025-03-08t00:00:00Z", "2025-03-08T00:00:00z", "2025-03-08 00:00:00Z",
        "2025-02-29T00:00:00Z", "2025-04-31T00:00:00Z", "2025-13-01T00:00:00Z",
        "2025-03-08T24:00:00Z", "2025-03-08T00:60:00Z", "2025-03-08T00:00:60Z",
        "2025-03-08T00:00:00+24:00", "2025-03-08T00:00:00+03:60", "2025-03-08T00:00:00+0300",
        "2025-03-08T00:00:00", "2025-03-08T00:00:00.Z", "2025-03-08T00:00:00Z ",
        "+025-03-08T00:00:00Z", "2025-3-08T00:00:00Z"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(ParseRFC3339(text),
                support::StatusIs(absl::StatusCode::kInvalidArgument,
                                  "parsing time \"" + std::string(text) + "\" as RFC 3339: "));
  }
}

// The breakdown in UTC and at fixed offsets is done without the zone library; it must agree with
// it everywhere: both sides of every era boundary, leap days, before year 1, fractions, the far
// instants it leaves to the library, and the infinite ones.
TEST_F(DateTimeTest, BreakdownMatchesTheZoneLibrary) {
  // The finite values lie on both sides of plus and minus 2^50 seconds, some 35 million years from
  // 1970. The int64_t is needed because shifting a plain int by 50 is undefined.
  std::vector<absl::Time> instants = {absl::InfinitePast(),
                                      absl::InfiniteFuture(),
                                      absl::FromUnixSeconds((int64_t{1} << 50) - 1),
                                      absl::FromUnixSeconds(int64_t{1} << 50),
                                      absl::FromUnixSeconds(-(int64_t{1} << 50)),
                                      absl::FromUnixSeconds(-(int64_t{1} << 50) + 1)};
  // 1600, 2000 and 2400 are leap years, while 100, 1900 and 2100 are not, which exercises the
  // century rule.
  for (int year : {-401, -400, -1, 0, 1, 4, 100, 1582, 1600, 1900, 1969, 1970, 2000, 2024, 2100,
                   2400, 9999, 10000, 12345}) {
    // In a common year 29 February normalizes to 1 March, so the list then holds the same instant
    // twice, which does no harm.
    for (absl::CivilSecond cs : {absl::CivilSecond(year, 1, 1), absl::CivilSecond(year, 2, 28),
                                 absl::CivilSecond(year, 2, 29), absl::CivilSecond(year, 3, 1),
                                 absl::CivilSecond(year, 12, 31, 23, 59, 59)}) {
      const absl::Time t = absl::FromCivil(cs, absl::UTCTimeZone());
      // One nanosecond before midnight must fall in second 23:59:59 of the previous day with a
      // subsecond of 999999999 ns. Rounding towards zero would get this wrong before 1970.
      for (absl::Duration d : {-absl::Seconds(1), -absl::Nanoseconds(1), absl::ZeroDuration(),
                               absl::Nanoseconds(1), absl::Milliseconds(500)}) {
        instants.push_back(t + d);
      }
    }
  }
  // The range is a little over 400 years each way, a full leap-year cycle. Each step adds 37 days
  // and 3607 seconds, so the time of day drifts too. The remainder takes the sign of s: the first
  // value, -12648960000, gets -648960000 ns and moves further back.
  for (int64_t s = -400LL * 366 * 86400; s < 400LL * 366 * 86400; s += 86400 * 37 + 3607) {
    instants.push_back(absl::FromUnixSeconds(s) + absl::Nanoseconds(s % 1000000000));
  }
  for (absl::Time t : instants) {
    SCOPED_TRACE(absl::FormatTime(t, absl::UTCTimeZone()));
    absl::TimeZone::CivilInfo want = absl::UTCTimeZone().At(t);
    absl::TimeZone::CivilInfo got = DateTime::UTC(t).Civil();
    EXPECT_EQ(got.cs, want.cs);
    EXPECT_EQ(got.subsecond, want.subsecond);
    EXPECT_EQ(got.offset, want.offset);
    // The abbreviations are C strings, so their text is compared and not their addresses.
    EXPECT_STREQ(got.zone_abbr, want.zone_abbr);
    for (int offset : {-(3 * 3600 + 30 * 60), 5 * 3600 + 45 * 60}) {
      // Shifting the instant and reading it in UTC gives the same civil time as the fixed zone.
      // The offset in `want` is then 0, which is why `got.offset` is compared with the loop's
      // value.
      want = absl::UTCTimeZone().At(t + absl::Seconds(offset));
      got = DateTime::Fixed(t, offset).Civil();
      EXPECT_EQ(got.cs, want.cs);
      EXPECT_EQ(got.subsecond, want.subsecond);
      EXPECT_EQ(got.offset, offset);
    }
  }
}

TEST_F(DateTimeTest, LocalMidnightRoundTrips) {
  DateTime local = DateTime::Local(absl::FromCivil(absl::CivilDay(2025, 12, 31), LocalZone()));
  // The text carries only +03:00 and no zone name. It reads back as local because Moscow has that
  // offset at that instant.
  absl::StatusOr<DateTime> back = ParseRFC3339(*FormatRFC3339(local));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, local);
}

}  // namespace
}  // namespace stage_wall::models
