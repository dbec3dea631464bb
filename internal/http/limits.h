// What keeps a crowd of clients from exhausting an HTTP server: a budget for the bytes that
// unfinished request headers hold across all of a server's connections, a log that reports
// refusals once per burst rather than once per connection, and the set of both that one server
// keeps for its connection cap, header budget and header deadline, and for the faults it catches.
//
//   HeaderBudget budget(64 << 20);
//   HeaderCharge charge(budget);               // one request's share, given back when it ends
//   if (!charge.GrowTo(bytes)) { /* 503 */ }
//   RefusalLog log(clock, executor, "HTTP server :8090: ", "budget full", "requests answered 503");
//   log.Refused();
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>
//
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/http/server.h"

namespace stage_wall::http {

// Bytes held for request headers that are still arriving, across every connection of one server.
// Thread-safe.
class HeaderBudget {
 public:
  // A request holding at most this much may use the whole budget; one holding more only what
  // leaves the reserve (an eighth of the budget) free. So a crowd of large unfinished headers
  // fills the budget only up to the reserve, and ordinary requests keep getting through.
  static constexpr std::size_t kSmallRequest = 32 << 10;

  explicit HeaderBudget(std::size_t total) : total_(total), reserve_(total / 8) {}

  // Takes `more` bytes for a request that then holds `held` in all; false, taking nothing, if
  // that would go over the budget.
  bool TryTake(std::size_t more, std::size_t held);
  // Takes `more` whatever the budget says (an allocation that came out larger than asked).
  void Take(std::size_t more) { used_.fetch_add(more, std::memory_order_relaxed); }
  void Give(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  std::size_t held() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t total_;
  const std::size_t reserve_;
  std::atomic<std::size_t> used_ = 0;
};

// One request's share of a HeaderBudget, given back when the share ends.
class HeaderCharge {
 public:
  explicit HeaderCharge(HeaderBudget& budget) : budget_(budget) {}
  ~HeaderCharge() { budget_.Give(bytes_); }
  HeaderCharge(const HeaderCharge&) = delete;
  HeaderCharge& operator=(const HeaderCharge&) = delete;

  // Grows the share to `bytes` in all; false, leaving it as it was, if the budget is out.
  bool GrowTo(std::size_t bytes);
  // Sets the share to `bytes` whatever the budget says.
  void Set(std::size_t bytes);

 private:
  HeaderBudget& budget_;
  std::size_t bytes_ = 0;
};

// Logs refusals at a limit once per burst: the first refusal writes `begin` and its `detail`;
// when a second has passed without another, a burst of more than one writes a second line with
// the count and how long it lasted ("<prefix><count> <what> over <seconds> s"), in `clock`'s time.
// Refused() is safe from any thread; the timer runs on `executor`, and Stop() (also safe from any
// thread) ends it for good.
class RefusalLog {
 public:
  RefusalLog(clock::Clock& clock, boost::asio::any_io_executor executor, std::string prefix,
             std::string begin, std::string what);

  void Refused(std::string_view detail = {});
  void Stop();

 private:
  void Arm();
  void Check();

  clock::Clock& clock_;
  boost::asio::any_io_executor executor_;
  const std::unique_ptr<clock::Timer> timer_;  // touched on `executor_` only
  const std::string prefix_, begin_, what_;

  std::mutex mu_;
  bool stopped_ = false;
  bool in_burst_ = false;
  std::size_t count_ = 0;
  clock::TimePoint first_, last_;
};

// One server's header budget, the logs of what its limits refuse and of the faults it catches, with
// lines that name the server by its address.
class HttpServerLimits {
 public:
  HttpServerLimits(clock::Clock& clock, boost::asio::any_io_executor executor,
                   const std::string& address, const HttpServerOptions& options);

  // Ends the logs' timers (from any thread).
  void Stop();

  // Counts the exception being handled and logs it, once per burst, with `where` it ended.
  // Call only inside a catch block; safe from any thread.
  void Fault(std::string_view where);
  std::uint64_t faults() const { return faults_.load(std::memory_order_relaxed); }

  HeaderBudget header_budget;
  RefusalLog connections;  // closed at the cap on open connections
  RefusalLog budget;       // answered 503 for want of header budget
  RefusalLog deadline;     // closed at the header deadline
  RefusalLog fault_log;    // exceptions caught while serving

 private:
  std::atomic<std::uint64_t> faults_ = 0;
};

}  // namespace stage_wall::http
