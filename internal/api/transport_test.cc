/*
 * Feeds TrimPolicy scripted sequences of periods and checks the action that each Tick returns.
 * Free bytes and CPU time are plain numbers handed in, so no thread, clock or real heap affects
 * the outcome.
 */
#include "internal/api/transport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace stage_wall::api {
namespace {

using namespace std::chrono_literals;
using Action = TrimPolicy::Action;

struct Period {
  std::size_t free_bytes;
  // Used within this period alone, not a running total.
  std::chrono::milliseconds cpu;
  Action want;
};

TEST(TrimPolicyTest, TrimsWhenMuchIsFreeAndOnceWhenWorkGoesQuiet) {
  constexpr std::size_t kMiB = 1 << 20;
  struct Case {
    std::string name;
    std::vector<Period> periods;
  };
  const Case cases[] = {
      {"idle from the start: nothing to give back",
       {{kMiB, 1ms, Action::kNone}, {kMiB, 0ms, Action::kNone}}},
      {"a burst that keeps little: given back once when it ends, not again while idle",
       {{kMiB, 900ms, Action::kNone},
        {2 * kMiB, 3000ms, Action::kNone},
        {2 * kMiB, 2ms, Action::kQuietTrim},
        {2 * kMiB, 2ms, Action::kNone},
        {2 * kMiB, 0ms, Action::kNone}}},
      {"much free during a burst: given back at once, and all of it once the burst ends",
       {{9 * kMiB, 2000ms, Action::kTrim},
        {9 * kMiB, 2000ms, Action::kTrim},
        {kMiB, 5ms, Action::kQuietTrim}}},
      {"a second burst is given back at its own end",
       {{kMiB, 500ms, Action::kNone},
        {kMiB, 10ms, Action::kQuietTrim},
        {kMiB, 800ms, Action::kNone},
        {kMiB, 0ms, Action::kQuietTrim}}},
      {"light work below the quiet line never counts as a burst",
       {{kMiB, 50ms, Action::kNone}, {kMiB, 49ms, Action::kNone}, {kMiB, 0ms, Action::kNone}}},
      {"much free while quiet is still given back",
       {{9 * kMiB, 1ms, Action::kTrim}, {9 * kMiB, 1ms, Action::kTrim}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tick remembers earlier work, so each case needs its own policy. The limits are set here to
    // keep the tables independent of the defaults; both are exclusive, so 50ms still counts as
    // quiet.
    TrimPolicy policy(TrimOptions{.free_bytes = 8 * kMiB, .quiet_cpu = 50ms});
    for (std::size_t i = 0; i < c.periods.size(); ++i) {
      SCOPED_TRACE("period " + std::to_string(i));
      const Period& p = c.periods[i];
      // Periods must run in order: 500ms marks work, then 10ms gives kQuietTrim although 1 MiB is
      // under the 8 MiB limit, and clears the mark.
      EXPECT_EQ(policy.Tick(p.free_bytes, p.cpu), p.want);
    }
  }
}

}  // namespace
}  // namespace stage_wall::api
