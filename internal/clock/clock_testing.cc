// The stepped clock of the tests: a mutex-guarded "now", a condition variable for the blocked
// threads, and a queue of timer waits that moving the clock posts to their executors.
#include "internal/clock/clock_testing.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <vector>

namespace stage_wall::clock {

// The timer keeps only its id and expiry; its pending waits sit in the clock's waits_, tagged with
// that id. Even the destructor calls into the clock, through Cancel, so the clock must outlive its
// timers.
class FakeClock::FakeTimer final : public Timer {
 public:
  FakeTimer(FakeClock& clock, boost::asio::any_io_executor executor, uint64_t id, TimePoint now)
      : clock_(clock), executor_(std::move(executor)), id_(id), expiry_(now) {}
  ~FakeTimer() override { Cancel(); }

  void ExpiresAt(TimePoint due) override {
    // A queued wait is keyed by the expiry it was armed with, so it is aborted first; otherwise it
    // would still fire at the old time.
    Cancel();
    expiry_ = due;
  }
  void ExpiresAfter(Duration d) override { ExpiresAt(clock_.Now() + d); }
  TimePoint Expiry() const override { return expiry_; }

  void AsyncWait(Handler handler) override {
    std::lock_guard lock(clock_.mu_);
    // An expiry already reached is posted, not called inline: mu_ is held here, and a handler
    // using the clock on this thread would deadlock.
    if (expiry_ <= clock_.now_) {
      boost::asio::post(executor_, [h = std::move(handler)] { h({}); });
      return;
    }
    clock_.waits_.emplace(expiry_, Wait{executor_, std::move(handler), id_});
  }

  size_t Cancel() override { return clock_.Drop(id_, boost::asio::error::operation_aborted); }

 private:
  FakeClock& clock_;
  const boost::asio::any_io_executor executor_;
  const uint64_t id_;
  TimePoint expiry_;
};

FakeClock::FakeClock(absl::Time wall) : wall_(wall) {}

FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

absl::Time FakeClock::WallNow() {
  std::lock_guard lock(mu_);
  return wall_;
}

void FakeClock::WaitUntil(const std::stop_token& stop, TimePoint deadline) {
  std::unique_lock lock(mu_);
  if (now_ >= deadline) return;
  waiting_ = deadline;
  cv_.notify_all();
  // A stop request also ends the wait, with the deadline still ahead; then only the reset below
  // clears waiting_.
  cv_.wait(lock, stop, [&] { return now_ >= deadline; });
  waiting_.reset();
}

std::unique_ptr<Timer> FakeClock::NewTimer(const boost::asio::any_io_executor& executor) {
  std::lock_guard lock(mu_);
  return std::make_unique<FakeTimer>(*this, executor, next_timer_++, now_);
}

void FakeClock::Advance(Duration d) { AdvanceTo(Now() + d); }

void FakeClock::AdvanceTo(TimePoint t) {
  std::vector<Wait> due;
  {
    std::lock_guard lock(mu_);
    if (t <= now_) return;
    // Must come before now_ is overwritten: a step from 1:00 to 1:05 adds five minutes to whatever
    // wall time was set.
    wall_ += absl::FromChrono(t - now_);
    now_ = t;
    // Cleared here because the woken thread may run later, and until then AwaitWaiter would return
    // the past deadline.
    if (waiting_ && *waiting_ <= now_) waiting_.reset();  // that wait is over
    // upper_bound takes in the waits that expire exactly at now_.
    auto end = waits_.upper_bound(now_);
    for (auto it = waits_.begin(); it != end; ++it) due.push_back(std::move(it->second));
    waits_.erase(waits_.begin(), end);
    cv_.notify_all();
  }
  // Posted after the lock is released, in expiry order, so handlers can call the clock again.
  for (Wait& w : due) boost::asio::post(w.executor, [h = std::move(w.handler)] { h({}); });
}

void FakeClock::SetWall(absl::Time wall) {
  std::lock_guard lock(mu_);
  wall_ = wall;
}

std::optional<TimePoint> FakeClock::AwaitWaiter(Duration limit) {
  std::unique_lock lock(mu_);
  // The limit runs in real time, not in the stepped time.
  if (!cv_.wait_for(lock, limit, [&] { return waiting_.has_value(); })) return std::nullopt;
  return waiting_;
}

std::optional<TimePoint> FakeClock::NextTimer() {
  std::lock_guard lock(mu_);
  if (waits_.empty()) return std::nullopt;
  return waits_.begin()->first;
}

size_t FakeClock::Drop(uint64_t id, const boost::system::error_code& ec) {
  std::vector<Wait> dropped;
  {
    std::lock_guard lock(mu_);
    // The queue is sorted by expiry, not by timer, so finding an id takes a full scan.
    for (auto it = waits_.begin(); it != waits_.end();) {
      if (it->second.timer == id) {
        dropped.push_back(std::move(it->second));
        it = waits_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Wait& w : dropped) boost::asio::post(w.executor, [h = std::move(w.handler), ec] { h(ec); });
  return dropped.size();
}

}  // namespace stage_wall::clock
