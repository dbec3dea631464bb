/*
 * Builds schedules in memory whose content depends only on the day count and the tag, so two calls
 * with different tags share no place, event or number text. Zero days give an empty schedule.
 */
#include "tests/faults/schedules.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"

namespace stage_wall::faults {

std::vector<models::Day> Schedule(int days, const char* tag) {
  std::vector<models::Day> out;
  for (int d = 0; d < days; ++d) {
    std::vector<models::DayPerformance> performances;
    for (int p = 0; p < 3; ++p) {
      models::DayPerformance performance{"10:00",
                                         "12:00",
                                         absl::StrCat(tag, " place ", p),
                                         absl::StrCat(tag, " event ", d, ".", p),
                                         {},
                                         "costumes"};
      for (int n = 0; n < 5; ++n) performance.Numbers.push_back({absl::StrCat(tag, " number ", n)});
      performances.push_back(std::move(performance));
    }
    // Each day is 86400 seconds after the last. The sum is computed in int, which holds it for `d`
    // up to 4766.
    out.push_back({models::DateTime::UTC(absl::FromUnixSeconds(1735689600 + d * 86400)),
                   std::move(performances)});
  }
  return out;
}

}  // namespace stage_wall::faults
