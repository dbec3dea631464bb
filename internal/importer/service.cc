#include "internal/importer/service.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "internal/logging/log.h"

namespace stage_wall::importer {
namespace {

// Ticks fall due at creation + k * period. A tick that falls due while nobody waits is kept, but
// only one: a late waiter gets it at once, and the following ones stay on the original rhythm.
class Ticker {
 public:
  using Clock = ScheduleParser::Clock;

  // A period below one tick of the clock is taken as one tick rather than dividing by zero.
  Ticker(Clock::duration period, IClock& clock)
      : clock_(clock),
        period_(std::max(period, Clock::duration(1))),
        next_(clock.Now() + period_) {}

  // Blocks until the next tick (true) or until `ctx` is stopped (false).
  bool Wait(const std::stop_token& ctx) {
    while (!ctx.stop_requested() && clock_.Now() < next_) clock_.WaitUntil(ctx, next_);
    if (ctx.stop_requested()) return false;
    const Clock::time_point now = clock_.Now();
    next_ += ((now - next_) / period_ + 1) * period_;  // the first due time after now
    return true;
  }

 private:
  IClock& clock_;
  const Clock::duration period_;
  Clock::time_point next_;
};

class SteadyClock final : public IClock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }

  void WaitUntil(const std::stop_token& ctx, time_point deadline) override {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, ctx, deadline, [] { return false; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
};

}  // namespace

std::shared_ptr<IClock> NewSteadyClock() { return std::make_shared<SteadyClock>(); }

ScheduleParser::ScheduleParser(std::unique_ptr<sheet::IDataParser> dataParser,
                               std::unique_ptr<dates::IDateParser> dateParser,
                               std::shared_ptr<store::ScheduleStorage> scheduleStorage,
                               std::string sheetURL, Clock::duration period,
                               std::shared_ptr<status::ImportStatus> status,
                               std::shared_ptr<IClock> clock)
    : dataParser_(std::move(dataParser)),
      dateParser_(std::move(dateParser)),
      scheduleStorage_(std::move(scheduleStorage)),
      sheetURL_(std::move(sheetURL)),
      period_(period),
      status_(std::move(status)),
      clock_(clock ? std::move(clock) : NewSteadyClock()) {}

void ScheduleParser::Run(const std::stop_token& ctx) {
  Ticker ticker(period_, *clock_);
  // A cycle's outcome is recorded before its line is logged, so that whoever sees the line finds
  // the status saying so.
  while (ticker.Wait(ctx)) {
    absl::StatusOr<std::vector<models::Day>> days = parseSchedule(ctx, sheetURL_);
    if (!days.ok()) {
      // The sheet's own message stays out of the log; the link says where to look.
      RecordFailure(status::Stage::kParse, days.status());
      logging::Printf("Error parse schedule: %s\n", sheetURL_);
      continue;
    }
    if (absl::Status saved = scheduleStorage_->SaveSchedule(*days); !saved.ok()) {
      RecordFailure(status::Stage::kSave, saved);
      logging::Printf("Error save err: %s schedule: %s\n", saved.message(), sheetURL_);
      continue;
    }
    if (status_) status_->RecordSuccess(absl::Now());
  }
}

void ScheduleParser::RecordFailure(status::Stage stage, const absl::Status& error) const {
  if (!status_) return;
  status_->RecordFailure({.time = absl::Now(),
                          .stage = stage,
                          .message = std::string(error.message()),
                          .reason = sheet::ReasonOf(error)});
}

absl::StatusOr<std::vector<models::Day>> ScheduleParser::parseSchedule(
    const std::stop_token& ctx, std::string_view sheetURL) const {
  std::vector<performance> performances;
  if (absl::Status s = dataParser_->Parse(ctx, sheetURL, sheet::Rows(performances)); !s.ok()) {
    return s;
  }
  return mapSchedule(std::move(performances));
}

absl::StatusOr<std::vector<models::Day>> ScheduleParser::mapSchedule(
    std::vector<performance> performances) const {
  std::vector<models::Day> days;
  models::Day currentDay;
  for (size_t i = 0; i < performances.size(); ++i) {
    performance& row = performances[i];
    if (row.Name.empty() || row.Name == "-") continue;
    if (!row.Date.empty()) {
      // Every dated row opens a day, even when the one it closes is still empty.
      if (i > 0) days.push_back(std::exchange(currentDay, models::Day()));
      absl::StatusOr<models::DateTime> date = mapDate(row.Date);
      if (!date.ok()) return date.status();
      currentDay.Date = *date;
    }
    if (!currentDay.Performances) currentDay.Performances.emplace();
    currentDay.Performances->push_back(models::DayPerformance{
        .TimeCollection = std::move(row.TimeCollection),
        .TimeStart = std::move(row.TimeStart),
        .Place = std::move(row.Place),
        .Name = std::move(row.Name),
        .Numbers = mapNumbers(row.Numbers),
        .Costumes = std::move(row.Costumes),
    });
  }
  days.push_back(std::move(currentDay));
  return days;
}

absl::StatusOr<models::DateTime> ScheduleParser::mapDate(std::string_view date) const {
  if (date.empty()) return models::DateTime();
  return dateParser_->Parse(date);
}

std::vector<models::Number> ScheduleParser::mapNumbers(std::string_view numbers) {
  std::vector<models::Number> out;
  out.reserve(static_cast<size_t>(std::count(numbers.begin(), numbers.end(), ',')) + 1);
  for (size_t start = 0;;) {
    size_t comma = numbers.find(',', start);
    if (comma == std::string_view::npos) {
      out.push_back(models::Number{std::string(numbers.substr(start))});
      return out;
    }
    out.push_back(models::Number{std::string(numbers.substr(start, comma - start))});
    start = comma + 1;
  }
}

std::unique_ptr<ScheduleParser> NewScheduleParser(
    std::unique_ptr<sheet::IDataParser> dataParser, std::unique_ptr<dates::IDateParser> dateParser,
    std::shared_ptr<store::ScheduleStorage> scheduleStorage, std::string sheetURL,
    ScheduleParser::Clock::duration period, std::shared_ptr<status::ImportStatus> status,
    std::shared_ptr<IClock> clock) {
  return std::make_unique<ScheduleParser>(std::move(dataParser), std::move(dateParser),
                                          std::move(scheduleStorage), std::move(sheetURL), period,
                                          std::move(status), std::move(clock));
}

}  // namespace stage_wall::importer
