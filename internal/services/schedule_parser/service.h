// The import service: on a fixed rhythm it has the sheet downloaded and decoded, groups the rows
// into days with their performances and dance numbers, and hands the days to the store.
//
//   auto import = NewScheduleParser(std::move(dataParser), std::move(dateParser), storage,
//                                   sheetURL, std::chrono::seconds(15));
//   std::jthread task([&](const std::stop_token& ctx) { import->Run(ctx); });
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "internal/import_status/status.h"
#include "internal/models/date_time.h"
#include "internal/models/day.h"
#include "internal/modules/data_parser/interface.h"
#include "internal/modules/data_parser/sheet_columns.h"
#include "internal/modules/date_parser/interface.h"
#include "internal/services/schedule_storage/service.h"

namespace stage_wall::schedule_parser {

// One decoded sheet row; each field is read from the column with that header.
struct performance {
  std::string Date;
  std::string Day;  // the weekday; read but used by nothing
  std::string Name;
  std::string Place;
  std::string TimeCollection;
  std::string TimeStart;
  std::string Numbers;
  std::string Costumes;

  static constexpr data_parser::Column<performance> kColumns[] = {
      {data_parser::sheet_columns::kDate, &performance::Date},
      {data_parser::sheet_columns::kDay, &performance::Day},
      {data_parser::sheet_columns::kName, &performance::Name},
      {data_parser::sheet_columns::kPlace, &performance::Place},
      {data_parser::sheet_columns::kTimeCollection, &performance::TimeCollection},
      {data_parser::sheet_columns::kTimeStart, &performance::TimeStart},
      {data_parser::sheet_columns::kNumbers, &performance::Numbers},
      {data_parser::sheet_columns::kCostumes, &performance::Costumes},
  };
};

// The time the import loop keeps: a clock it reads and a wait it blocks in until a tick is due.
// The service runs on the steady clock; tests drive one of their own.
class IClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~IClock() = default;
  virtual time_point Now() = 0;
  // Returns once Now() has reached `deadline` or `ctx` is stopped, whichever comes first.
  virtual void WaitUntil(const std::stop_token& ctx, time_point deadline) = 0;
};

// The steady clock, waited on with a condition variable that a stop wakes.
std::shared_ptr<IClock> NewSteadyClock();

class ScheduleParser {
 public:
  using Clock = std::chrono::steady_clock;

  ScheduleParser(std::unique_ptr<data_parser::IDataParser> dataParser,
                 std::unique_ptr<date_parser::IDateParser> dateParser,
                 std::shared_ptr<schedule_storage::ScheduleStorage> scheduleStorage,
                 std::string sheetURL, Clock::duration period,
                 std::shared_ptr<import_status::ImportStatus> status = nullptr,
                 std::shared_ptr<IClock> clock = nullptr);

  // Runs one import cycle per period of `clock` (the steady clock when none is given) until `ctx`
  // is stopped; the first one period after the call.
  // Ticks are due on a fixed rhythm; those that fall due during a long cycle collapse into one.
  // A failed cycle is logged and stores nothing; the next tick is the retry. Each cycle's outcome
  // is recorded in the import status, when there is one.
  void Run(const std::stop_token& ctx);

  // The steps of one cycle, public for tests and benchmarks.
  absl::StatusOr<std::vector<models::Day>> parseSchedule(const std::stop_token& ctx,
                                                         std::string_view sheetURL) const;
  // Groups rows into days in sheet order. Fails with the date parser's error on a bad date cell.
  absl::StatusOr<std::vector<models::Day>> mapSchedule(std::vector<performance> performances) const;
  // The zero date-time for an empty cell, else the date parser's result.
  absl::StatusOr<models::DateTime> mapDate(std::string_view date) const;
  // One number per comma-separated piece, untrimmed, empty pieces kept.
  static std::vector<models::Number> mapNumbers(std::string_view numbers);

 private:
  void RecordFailure(import_status::Stage stage, const absl::Status& error) const;

  const std::unique_ptr<data_parser::IDataParser> dataParser_;
  const std::unique_ptr<date_parser::IDateParser> dateParser_;
  const std::shared_ptr<schedule_storage::ScheduleStorage> scheduleStorage_;
  const std::string sheetURL_;
  const Clock::duration period_;
  const std::shared_ptr<import_status::ImportStatus> status_;
  const std::shared_ptr<IClock> clock_;
};

std::unique_ptr<ScheduleParser> NewScheduleParser(
    std::unique_ptr<data_parser::IDataParser> dataParser,
    std::unique_ptr<date_parser::IDateParser> dateParser,
    std::shared_ptr<schedule_storage::ScheduleStorage> scheduleStorage, std::string sheetURL,
    ScheduleParser::Clock::duration period,
    std::shared_ptr<import_status::ImportStatus> status = nullptr,
    std::shared_ptr<IClock> clock = nullptr);

}  // namespace stage_wall::schedule_parser
