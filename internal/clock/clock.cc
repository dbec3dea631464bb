// The system's clock: the steady clock, absl::Now(), condition-variable waits and Asio timers.
#include "internal/clock/clock.h"

#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "absl/time/clock.h"

namespace stage_wall::clock {
namespace {

class RealTimer final : public Timer {
 public:
  explicit RealTimer(const boost::asio::any_io_executor& executor) : timer_(executor) {}

  void ExpiresAt(TimePoint due) override { timer_.expires_at(due); }
  void ExpiresAfter(Duration d) override { timer_.expires_after(d); }
  TimePoint Expiry() const override { return timer_.expiry(); }
  void AsyncWait(Handler handler) override { timer_.async_wait(std::move(handler)); }
  size_t Cancel() override { return timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

class SystemClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  absl::Time WallNow() override { return absl::Now(); }

  // Nothing notifies the condition variable: it is there to be woken by the stop token, and a
  // mutex of the wait's own keeps concurrent waiters apart.
  void WaitUntil(const std::stop_token& stop, TimePoint deadline) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, stop, deadline, [&] { return Now() >= deadline; });
  }

  std::unique_ptr<Timer> NewTimer(const boost::asio::any_io_executor& executor) override {
    return std::make_unique<RealTimer>(executor);
  }
};

}  // namespace

Clock& RealClock() {
  static SystemClock* const clock = new SystemClock();
  return *clock;
}

}  // namespace stage_wall::clock
