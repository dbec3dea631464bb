// Dates in the process's local zone against the zone database looked up directly. CTest runs this
// binary once per zone in TZ (see CMakeLists.txt): the local zone is fixed for a process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "internal/models/date_time.h"

namespace stage_wall::models {
namespace {

// Local midnights, instants around every offset change of the local zone up to 2100 (one second
// and one nanosecond either side, and the change itself) and between them, and instants far from
// the zone's table.
std::vector<absl::Time> Probes() {
  const absl::TimeZone& zone = LocalZone();
  std::vector<absl::Time> out;
  for (int year : {0, 1, 1800, 3000, 9999}) {
    out.push_back(absl::FromCivil(absl::CivilSecond(year, 6, 15, 12, 0, 0), zone));
  }
  for (absl::CivilDay d(2020, 1, 1); d < absl::CivilDay(2031, 1, 1); d += 7) {
    out.push_back(absl::FromCivil(d, zone));  // local midnights, as the import makes them
  }
  absl::Time t = absl::InfinitePast();
  absl::Time previous = absl::FromCivil(absl::CivilDay(1800, 1, 1), absl::UTCTimeZone());
  const absl::Time last = absl::FromCivil(absl::CivilDay(2100, 1, 1), absl::UTCTimeZone());
  absl::TimeZone::CivilTransition transition;
  while (t < last && zone.NextTransition(t, &transition)) {
    t = zone.At(transition.to).trans;
    for (absl::Duration d : {-absl::Seconds(1), -absl::Nanoseconds(1), absl::ZeroDuration(),
                             absl::Nanoseconds(1), absl::Milliseconds(500), absl::Seconds(1)}) {
      out.push_back(t + d);
    }
    if (t > previous) out.push_back(previous + (t - previous) / 2);
    previous = t;
  }
  return out;
}

void ExpectLikeTheZone(absl::Time t) {
  const absl::TimeZone::CivilInfo want = LocalZone().At(t);
  const absl::TimeZone::CivilInfo got = DateTime::Local(t).Civil();
  SCOPED_TRACE(absl::FormatTime(t, absl::UTCTimeZone()));
  EXPECT_EQ(got.cs, want.cs);
  EXPECT_EQ(got.subsecond, want.subsecond);
  EXPECT_EQ(got.offset, want.offset);
  EXPECT_EQ(got.is_dst, want.is_dst);
  EXPECT_STREQ(got.zone_abbr, want.zone_abbr);

  // A text with the local offset reads back in the local zone, one with another offset does not
  // (offsets with seconds, from before standard time, are not written whole).
  if (want.offset % 60 != 0) return;
  for (int offset : {want.offset, want.offset + 1800}) {
    absl::StatusOr<std::string> text = FormatRFC3339(DateTime::Fixed(t, offset));
    if (!text.ok()) continue;  // a year outside 0..9999
    absl::StatusOr<DateTime> parsed = ParseRFC3339(*text);
    ASSERT_TRUE(parsed.ok()) << parsed.status();
    EXPECT_EQ(parsed->instant(), t) << *text;
    EXPECT_EQ(parsed->zone(), offset == 0             ? DateTime::Zone::kUTC
                              : offset == want.offset ? DateTime::Zone::kLocal
                                                      : DateTime::Zone::kFixed)
        << *text;
  }
}

TEST(LocalZoneTest, CivilTimesMatchTheZoneInAnyOrder) {
  const char* tz = std::getenv("TZ");
  ASSERT_NE(tz, nullptr);
  ASSERT_EQ(LocalZone().name(), tz);
  std::vector<absl::Time> probes = Probes();
  // In order, as a schedule's dates come; backwards; and shuffled, so that the last span kept
  // is wrong for the next date as often as possible.
  for (absl::Time t : probes) ExpectLikeTheZone(t);
  std::reverse(probes.begin(), probes.end());
  for (absl::Time t : probes) ExpectLikeTheZone(t);
  std::shuffle(probes.begin(), probes.end(), std::mt19937(7));
  for (absl::Time t : probes) ExpectLikeTheZone(t);
  ExpectLikeTheZone(absl::InfinitePast());
  ExpectLikeTheZone(absl::InfiniteFuture());
}

}  // namespace
}  // namespace stage_wall::models
