// A stepped clock for tests: time stands still until the test moves it. Moving it wakes the
// threads blocked in WaitUntil whose deadline has come and fires the due timers on their
// executors, earliest first; the test can also wait until some thread blocks in the clock.
//
//   clock::FakeClock clock;
//   auto import = NewScheduleParser(..., clock);
//   std::optional<clock::TimePoint> due = clock.AwaitWaiter();   // the loop waits for a tick
//   clock.AdvanceTo(*due);                                        // the tick comes
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "absl/time/time.h"
#include "internal/clock/clock.h"

namespace stage_wall::clock {

class FakeClock final : public Clock {
 public:
  // Steady time starts an hour past the steady clock's epoch, so that a time point one period
  // before "now" is never negative; wall time starts at `wall`.
  explicit FakeClock(absl::Time wall = absl::FromCivil(absl::CivilSecond(2024, 3, 1, 12, 0, 0),
                                                       absl::UTCTimeZone()));
  ~FakeClock() override;

  TimePoint Now() override;
  absl::Time WallNow() override;
  void WaitUntil(const std::stop_token& stop, TimePoint deadline) override;
  std::unique_ptr<Timer> NewTimer(const boost::asio::any_io_executor& executor) override;

  // Moves both times forward (never back); blocked waits and timers that fall due end.
  void Advance(Duration d);
  void AdvanceTo(TimePoint t);
  // Sets the wall time alone (the calendar's "now"); steady time and timers do not move.
  void SetWall(absl::Time wall);

  // The deadline of the thread blocked in WaitUntil (one at a time), once one blocks; nothing if
  // none does within `limit`.
  std::optional<TimePoint> AwaitWaiter(Duration limit = std::chrono::seconds(10));
  // The earliest expiry among the timers' pending waits; nothing when none waits.
  std::optional<TimePoint> NextTimer();

 private:
  struct Wait {
    boost::asio::any_io_executor executor;
    Timer::Handler handler;
    uint64_t timer;
  };
  class FakeTimer;
  friend class FakeTimer;

  // Takes the waits of timer `id` out of the queue and posts them with `ec`.
  size_t Drop(uint64_t id, const boost::system::error_code& ec);

  std::mutex mu_;
  std::condition_variable_any cv_;
  TimePoint now_ = TimePoint(std::chrono::hours(1));
  absl::Time wall_;
  std::optional<TimePoint> waiting_;
  std::multimap<TimePoint, Wait> waits_;  // keyed by expiry; equal ones in order of arming
  uint64_t next_timer_ = 0;
};

}  // namespace stage_wall::clock
