// The one clock of the service: the steady time that periods, deadlines and timers run on, the
// wall time that stamps and calendars read, blocking waits for a thread that a stop token wakes,
// and one-shot timers on an Asio event loop. Components take a `Clock&`; tests hand them a stepped
// `FakeClock` (clock_testing.h), so no test waits for real time to pass.
//
//   clock::Clock& clock = clock::RealClock();
//   clock.WaitUntil(ctx, clock.Now() + std::chrono::seconds(15));   // on a thread of its own
//   std::unique_ptr<clock::Timer> t = clock.NewTimer(loop.get_executor());
//   t->ExpiresAfter(std::chrono::minutes(30));
//   t->AsyncWait([](const boost::system::error_code& ec) { /* on the loop */ });
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "absl/time/time.h"

namespace stage_wall::clock {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// A one-shot timer bound to an executor, with the semantics of Asio's steady_timer: the handler
// runs on the executor (never inside the call that armed it) with no error once the expiry is
// reached, or with `operation_aborted` when the timer is cancelled, re-armed or destroyed first.
// Used from the executor's thread only, like the Asio timer it stands for.
class Timer {
 public:
  using Handler = std::function<void(const boost::system::error_code&)>;

  virtual ~Timer() = default;
  // Both cancel the waits pending on the timer.
  virtual void ExpiresAt(TimePoint due) = 0;
  virtual void ExpiresAfter(Duration d) = 0;
  virtual TimePoint Expiry() const = 0;
  virtual void AsyncWait(Handler handler) = 0;
  // Returns the number of waits cancelled.
  virtual size_t Cancel() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Steady time: never jumps; for periods, deadlines and timers.
  virtual TimePoint Now() = 0;
  // Wall time: for stamps shown to people and for the calendar ("this year").
  virtual absl::Time WallNow() = 0;
  // Blocks the calling thread until Now() has reached `deadline` or `stop` is requested.
  virtual void WaitUntil(const std::stop_token& stop, TimePoint deadline) = 0;
  // A timer whose handlers run on `executor`.
  virtual std::unique_ptr<Timer> NewTimer(const boost::asio::any_io_executor& executor) = 0;
};

// The system's clocks: std::chrono::steady_clock, absl::Now(), Asio's steady_timer. It keeps no
// state, so the one instance serves every component.
Clock& RealClock();

}  // namespace stage_wall::clock
