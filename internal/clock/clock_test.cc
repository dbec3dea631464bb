// The real clock and the fake one held to the same rules: waits that a deadline or a stop ends,
// timers with Asio's semantics; and how the fake one moves.
#include "internal/clock/clock.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/clock/clock_testing.h"

namespace stage_wall::clock {
namespace {

using namespace std::chrono_literals;

// What the handlers of a loop saw, in order: a name, and "!" when cancelled.
struct Log {
  std::vector<std::string> seen;
  Timer::Handler Of(std::string name) {
    return [this, name](const boost::system::error_code& ec) {
      seen.push_back(ec == boost::asio::error::operation_aborted ? name + "!" : name);
    };
  }
};

TEST(FakeClockTest, BlockedWaitEndsAtItsDeadlineNotBefore) {
  FakeClock clock;
  const TimePoint deadline = clock.Now() + 15s;
  std::jthread waiter([&](const std::stop_token& stop) { clock.WaitUntil(stop, deadline); });
  ASSERT_EQ(clock.AwaitWaiter(), deadline);
  clock.Advance(15s - 1ns);
  EXPECT_EQ(clock.AwaitWaiter(), deadline);  // still blocked
  clock.Advance(1ns);
  waiter.join();  // hangs if the deadline did not end the wait
  EXPECT_EQ(clock.AwaitWaiter(0s), std::nullopt);
}

TEST(ClockTest, StopEndsABlockedWait) {
  FakeClock fake;
  for (Clock* clock : {static_cast<Clock*>(&fake), &RealClock()}) {
    SCOPED_TRACE(clock == &fake ? "fake" : "real");
    std::jthread waiter(
        [&](const std::stop_token& stop) { clock->WaitUntil(stop, clock->Now() + 24h); });
    if (clock == &fake) {
      ASSERT_TRUE(fake.AwaitWaiter());
    }
    waiter.request_stop();
    waiter.join();  // hangs if the stop does not wake the wait
  }
}

TEST(FakeClockTest, WallTimeMovesWithSteadyTimeAndCanBePinned) {
  const absl::Time start = absl::FromUnixSeconds(1'700'000'000);
  FakeClock clock(start);
  clock.Advance(90s);
  EXPECT_EQ(clock.WallNow(), start + absl::Seconds(90));
  clock.SetWall(absl::FromUnixSeconds(0));
  const TimePoint steady = clock.Now();
  EXPECT_EQ(clock.WallNow(), absl::FromUnixSeconds(0));
  EXPECT_EQ(clock.Now(), steady);
  clock.AdvanceTo(steady - 1s);  // never back
  EXPECT_EQ(clock.Now(), steady);
}

TEST(FakeClockTest, TimersFireOnTheirLoopInOrderOfExpiryWhenTheClockReachesThem) {
  FakeClock clock;
  boost::asio::io_context loop;
  Log log;
  auto late = clock.NewTimer(loop.get_executor());
  auto early = clock.NewTimer(loop.get_executor());
  late->ExpiresAfter(2s);
  late->AsyncWait(log.Of("late"));
  early->ExpiresAt(clock.Now() + 1s);
  early->AsyncWait(log.Of("early"));
  EXPECT_EQ(clock.NextTimer(), clock.Now() + 1s);

  clock.Advance(1s - 1ns);
  loop.poll();
  EXPECT_TRUE(log.seen.empty());
  clock.Advance(2s);              // both due at once: the earlier first
  EXPECT_TRUE(log.seen.empty());  // handlers run on the loop, not inside Advance
  loop.restart();
  loop.poll();
  EXPECT_EQ(log.seen, (std::vector<std::string>{"early", "late"}));
  EXPECT_EQ(clock.NextTimer(), std::nullopt);
}

// Re-arming, cancelling and destroying a timer end its pending wait with operation_aborted, as
// Asio's own timer does; the real clock's timer is held to the same table.
TEST(ClockTest, RearmingCancellingAndDestroyingATimerAbortItsWait) {
  FakeClock fake;
  for (Clock* clock : {static_cast<Clock*>(&fake), &RealClock()}) {
    SCOPED_TRACE(clock == &fake ? "fake" : "real");
    boost::asio::io_context loop;
    Log log;
    auto rearmed = clock->NewTimer(loop.get_executor());
    rearmed->ExpiresAfter(1h);
    rearmed->AsyncWait(log.Of("rearmed"));
    rearmed->ExpiresAfter(0s);  // aborts the hour's wait; due at once now
    rearmed->AsyncWait(log.Of("due"));
    auto cancelled = clock->NewTimer(loop.get_executor());
    cancelled->ExpiresAfter(1h);
    cancelled->AsyncWait(log.Of("cancelled"));
    EXPECT_EQ(cancelled->Cancel(), 1u);
    EXPECT_EQ(cancelled->Cancel(), 0u);
    auto destroyed = clock->NewTimer(loop.get_executor());
    destroyed->ExpiresAfter(1h);
    destroyed->AsyncWait(log.Of("destroyed"));
    destroyed.reset();
    loop.run();  // returns once every handler has run: nothing is left waiting
    std::sort(log.seen.begin(), log.seen.end());
    EXPECT_EQ(log.seen, (std::vector<std::string>{"cancelled!", "destroyed!", "due", "rearmed!"}));
  }
}

}  // namespace
}  // namespace stage_wall::clock
