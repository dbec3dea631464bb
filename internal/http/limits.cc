// The header budget, the once-per-burst refusal logs and the fault count of the HTTP server.
#include "internal/http/limits.h"

#include <boost/asio/post.hpp>
#include <exception>
#include <new>

#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "internal/logging/log.h"
#include "internal/text/quote.h"

namespace stage_wall::http {

namespace asio = boost::asio;

// Sets the limit by the request's size after growth, then claims the bytes with a compare-and-swap
// loop, so two threads cannot both take the last free bytes. With a total of 800 KiB the reserve
// is 100 KiB: a request growing by 32 KiB to 64 KiB is granted while at most 668 KiB are in use.
bool HeaderBudget::TryTake(std::size_t more, std::size_t held) {
  const std::size_t limit = held <= kSmallRequest ? total_ : total_ - reserve_;
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // The first test keeps the unsigned subtraction from wrapping: Take() ignores the limit and
    // small requests may enter the reserve, so `used` can already exceed `limit`.
    if (used > limit || more > limit - used) return false;
  } while (!used_.compare_exchange_weak(used, used + more, std::memory_order_relaxed));
  return true;
}

bool HeaderCharge::GrowTo(std::size_t bytes) {
  if (bytes <= bytes_) return true;
  // Only the difference is taken, but the new total is passed too, since the reserve rule judges
  // the whole request.
  if (!budget_.TryTake(bytes - bytes_, bytes)) return false;
  bytes_ = bytes;
  return true;
}

void HeaderCharge::Set(std::size_t bytes) {
  if (bytes > bytes_) budget_.Take(bytes - bytes_);
  if (bytes < bytes_) budget_.Give(bytes_ - bytes);
  // Must match what the budget was charged, because the destructor gives back exactly this amount.
  bytes_ = bytes;
}

RefusalLog::RefusalLog(clock::Clock& clock, asio::any_io_executor executor, std::string prefix,
                       std::string begin, std::string what)
    : clock_(clock),
      executor_(executor),
      timer_(clock.NewTimer(executor)),
      prefix_(std::move(prefix)),
      begin_(std::move(begin)),
      what_(std::move(what)) {}

void RefusalLog::Refused(std::string_view detail) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  last_ = clock_.Now();
  ++count_;
  if (in_burst_) return;
  in_burst_ = true;
  first_ = last_;
  // Drops whatever an earlier burst left in the count, including the increment above.
  count_ = 1;
  logging::Error(absl::StrFormat("%s%s%s", prefix_, begin_, detail));
  // Only a burst's first refusal posts this, so one wait is pending per burst; later ones just
  // move `last_`.
  asio::post(executor_, [this] { Arm(); });
}

void RefusalLog::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  asio::post(executor_, [this] { timer_->Cancel(); });
}

void RefusalLog::Arm() {
  clock::TimePoint quiet_at;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    quiet_at = last_ + std::chrono::seconds(1);
  }
  timer_->ExpiresAt(quiet_at);
  timer_->AsyncWait([this](const boost::system::error_code& ec) {
    if (!ec) Check();
  });
}

void RefusalLog::Check() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // With refusals at 0 s and 0.6 s, the timer set for 1 s finds only 0.4 s of quiet and is armed
    // again for 1.6 s.
    if (clock_.Now() - last_ < std::chrono::seconds(1)) {
      // Refusals went on; wait for a quiet second after the latest.
    } else {
      in_burst_ = false;
      if (count_ > 1) {
        // Rounded up, so 1.2 s reads as 2 s; refusals at the same instant give 0, which the max
        // below raises to 1.
        const auto lasted = std::chrono::ceil<std::chrono::seconds>(last_ - first_);
        logging::Errorf("%s%d %s over %d s", prefix_, count_, what_,
                        std::max<long long>(1, lasted.count()));
      }
      return;
    }
  }
  // Called after the lock is released, since Arm() locks `mu_` itself and a std::mutex is not
  // recursive.
  Arm();
}

namespace {

std::string Prefix(const std::string& address) {
  return absl::StrFormat("HTTP server %s: ", address);
}

// What an exception says, quoted: its text may carry bytes a client sent.
std::string Describe(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return text::LogQuote(e.what());
  } catch (...) {
    return "an exception of unknown type";
  }
}

}  // namespace

HttpServerLimits::HttpServerLimits(clock::Clock& clock, asio::any_io_executor executor,
                                   const std::string& address, const HttpServerOptions& options)
    : header_budget(options.header_budget),
      connections(clock, executor, Prefix(address),
                  absl::StrFormat("%d connections open, the most allowed; closing new connections",
                                  options.max_connections),
                  "new connections closed at the connection limit"),
      budget(clock, executor, Prefix(address),
             absl::StrFormat("unfinished request headers fill the budget of %d bytes; answering "
                             "503 to requests that need more",
                             options.header_budget),
             "requests answered 503 at the header budget"),
      deadline(clock, executor, Prefix(address),
               absl::StrFormat(
                   "a request header took longer than %s; closing connections that take as long",
                   absl::FormatDuration(absl::FromChrono(options.header_timeout))),
               "connections closed at the header deadline"),
      fault_log(clock, executor, Prefix(address), "", "faults caught while serving") {}

void HttpServerLimits::Stop() {
  connections.Stop();
  budget.Stop();
  deadline.Stop();
  fault_log.Stop();
}

void HttpServerLimits::Fault(std::string_view where) {
  // Counted before any formatting, so a failed allocation below cannot lose the fault.
  faults_.fetch_add(1, std::memory_order_relaxed);
  try {
    fault_log.Refused(absl::StrFormat("%s: %s", where, Describe(std::current_exception())));
  } catch (const std::bad_alloc&) {
    // No memory even for the log line; the fault is counted all the same.
  }
}

}  // namespace stage_wall::http
