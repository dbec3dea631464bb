#include "internal/importer/service.h"

#include <algorithm>
#include <utility>

#include "internal/importer/checks.h"
#include "internal/logging/log.h"

namespace stage_wall::importer {

struct ScheduleParser::Pass {
  absl::StatusOr<std::vector<models::Day>> days;
  std::optional<status::Cell> where;
  SheetFindings findings;
};

namespace {

// Ticks fall due at creation + k * period. A tick that falls due while nobody waits is kept, but
// only one: a late waiter gets it at once, and the following ones stay on the original rhythm.
class Ticker {
 public:
  // A period below one tick of the clock is taken as one tick rather than dividing by zero.
  Ticker(clock::Duration period, clock::Clock& clock)
      : clock_(clock),
        period_(std::max(period, clock::Duration(1))),
        next_(clock.Now() + period_) {}

  // Blocks until the next tick (true) or until `ctx` is stopped (false).
  bool Wait(const std::stop_token& ctx) {
    while (!ctx.stop_requested() && clock_.Now() < next_) clock_.WaitUntil(ctx, next_);
    if (ctx.stop_requested()) return false;
    const clock::TimePoint now = clock_.Now();
    next_ += ((now - next_) / period_ + 1) * period_;  // the first due time after now
    return true;
  }

 private:
  clock::Clock& clock_;
  const clock::Duration period_;
  clock::TimePoint next_;
};

}  // namespace

ScheduleParser::ScheduleParser(std::unique_ptr<sheet::IDataParser> dataParser,
                               std::unique_ptr<dates::IDateParser> dateParser,
                               std::shared_ptr<store::ScheduleStorage> scheduleStorage,
                               std::string sheetURL, clock::Duration period,
                               std::shared_ptr<status::ImportStatus> status, clock::Clock& clock)
    : dataParser_(std::move(dataParser)),
      dateParser_(std::move(dateParser)),
      scheduleStorage_(std::move(scheduleStorage)),
      sheetURL_(std::move(sheetURL)),
      period_(period),
      status_(std::move(status)),
      clock_(clock) {}

void ScheduleParser::Run(const std::stop_token& ctx) {
  Ticker ticker(period_, clock_);
  // A cycle's outcome is recorded before its line is logged, so that whoever sees the line finds
  // the status saying so.
  while (ticker.Wait(ctx)) {
    Pass pass = runPass(ctx, sheetURL_, status_ != nullptr);
    absl::StatusOr<std::vector<models::Day>>& days = pass.days;
    if (!days.ok()) {
      // The sheet's own message stays out of the log; the link says where to look.
      RecordFailure(status::Stage::kParse, days.status(), std::move(pass.where));
      logging::Printf("Error parse schedule: %s\n", sheetURL_);
      continue;
    }
    if (absl::Status saved = scheduleStorage_->SaveSchedule(*days); !saved.ok()) {
      RecordFailure(status::Stage::kSave, saved);
      logging::Printf("Error save err: %s schedule: %s\n", saved.message(), sheetURL_);
      continue;
    }
    if (saved_) saved_(*days);
    if (status_) {
      status_->RecordSuccess(clock_.WallNow(), std::move(pass.findings.warnings),
                             pass.findings.counts);
    }
  }
}

void ScheduleParser::RecordFailure(status::Stage stage, const absl::Status& error,
                                   std::optional<status::Cell> where) const {
  if (!status_) return;
  status_->RecordFailure({.time = clock_.WallNow(),
                          .stage = stage,
                          .message = std::string(error.message()),
                          .reason = sheet::ReasonOf(error),
                          .where = std::move(where)});
}

absl::StatusOr<std::vector<models::Day>> ScheduleParser::parseSchedule(
    const std::stop_token& ctx, std::string_view sheetURL) const {
  return runPass(ctx, sheetURL, false).days;
}

ScheduleParser::Pass ScheduleParser::runPass(const std::stop_token& ctx, std::string_view sheetURL,
                                             bool check) const {
  Pass pass;
  std::vector<performance> performances;
  sheet::SheetLayout layout;
  if (absl::Status s = dataParser_->Parse(ctx, sheetURL, sheet::Rows(performances, &layout));
      !s.ok()) {
    pass.days = std::move(s);
    return pass;
  }
  // The mapping consumes the rows, so they are checked first; a failed mapping drops the findings.
  if (check) pass.findings = CheckSheet(performances, layout, *dateParser_);
  size_t failed_row = 0;
  pass.days = mapRows(performances, failed_row);
  if (!pass.days.ok()) {
    pass.findings = {};
    pass.where =
        CellAt(layout, failed_row, sheet::sheet_columns::kDate, performances[failed_row].Date);
  }
  return pass;
}

absl::StatusOr<std::vector<models::Day>> ScheduleParser::mapSchedule(
    std::vector<performance> performances) const {
  size_t failed_row = 0;
  return mapRows(performances, failed_row);
}

absl::StatusOr<std::vector<models::Day>> ScheduleParser::mapRows(
    std::vector<performance>& performances, size_t& failed_row) const {
  std::vector<models::Day> days;
  models::Day currentDay;
  for (size_t i = 0; i < performances.size(); ++i) {
    performance& row = performances[i];
    if (row.Name.empty() || row.Name == "-") continue;
    if (!row.Date.empty()) {
      // Every dated row opens a day, even when the one it closes is still empty.
      if (i > 0) days.push_back(std::exchange(currentDay, models::Day()));
      absl::StatusOr<models::DateTime> date = mapDate(row.Date);
      if (!date.ok()) {
        failed_row = i;
        return date.status();
      }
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
    clock::Duration period, std::shared_ptr<status::ImportStatus> status, clock::Clock& clock) {
  return std::make_unique<ScheduleParser>(std::move(dataParser), std::move(dateParser),
                                          std::move(scheduleStorage), std::move(sheetURL), period,
                                          std::move(status), clock);
}

}  // namespace stage_wall::importer
