// The import service: on a fixed rhythm it has the sheet downloaded and decoded, groups the rows
// into days with their performances and dance numbers, and hands the days to the store.
//
//   auto import = NewScheduleParser(std::move(dataParser), std::move(dateParser), storage,
//                                   sheetURL, std::chrono::seconds(15), status, clock);
//   std::jthread task([&](const std::stop_token& ctx) { import->Run(ctx); });
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "internal/clock/clock.h"
#include "internal/dates/interface.h"
#include "internal/models/date_time.h"
#include "internal/models/day.h"
#include "internal/sheet/interface.h"
#include "internal/sheet/sheet_columns.h"
#include "internal/status/status.h"
#include "internal/store/service.h"

namespace stage_wall::importer {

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

  static constexpr sheet::Column<performance> kColumns[] = {
      {sheet::sheet_columns::kDate, &performance::Date},
      {sheet::sheet_columns::kDay, &performance::Day},
      {sheet::sheet_columns::kName, &performance::Name},
      {sheet::sheet_columns::kPlace, &performance::Place},
      {sheet::sheet_columns::kTimeCollection, &performance::TimeCollection},
      {sheet::sheet_columns::kTimeStart, &performance::TimeStart},
      {sheet::sheet_columns::kNumbers, &performance::Numbers},
      {sheet::sheet_columns::kCostumes, &performance::Costumes},
  };
};

class ScheduleParser {
 public:
  ScheduleParser(std::unique_ptr<sheet::IDataParser> dataParser,
                 std::unique_ptr<dates::IDateParser> dateParser,
                 std::shared_ptr<store::ScheduleStorage> scheduleStorage, std::string sheetURL,
                 clock::Duration period, std::shared_ptr<status::ImportStatus> status = nullptr,
                 clock::Clock& clock = clock::RealClock());

  // Runs one import cycle per period of `clock` until `ctx` is stopped; the first one period after
  // the call.
  // Ticks are due on a fixed rhythm; those that fall due during a long cycle collapse into one.
  // A failed cycle is logged and stores nothing; the next tick is the retry. Each cycle's outcome
  // is recorded in the import status, when there is one.
  void Run(const std::stop_token& ctx);

  // Called on the import task with each schedule that a cycle has stored, before the cycle's
  // success is recorded. Set before Run.
  using SavedHook = std::function<void(const std::vector<models::Day>& days)>;
  void OnSaved(SavedHook hook) { saved_ = std::move(hook); }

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
  struct Pass;
  // parseSchedule with what it finds on the way: the cell that a failed mapping stopped on and,
  // when `check` is set, what looks wrong in the sheet.
  Pass runPass(const std::stop_token& ctx, std::string_view sheetURL, bool check) const;
  // mapSchedule that also says at which row (index into `performances`) it failed. It moves the
  // rows' texts into the days, all but their dates.
  absl::StatusOr<std::vector<models::Day>> mapRows(std::vector<performance>& performances,
                                                   size_t& failed_row) const;
  void RecordFailure(status::Stage stage, const absl::Status& error,
                     std::optional<status::Cell> where = std::nullopt) const;

  const std::unique_ptr<sheet::IDataParser> dataParser_;
  const std::unique_ptr<dates::IDateParser> dateParser_;
  const std::shared_ptr<store::ScheduleStorage> scheduleStorage_;
  const std::string sheetURL_;
  const clock::Duration period_;
  const std::shared_ptr<status::ImportStatus> status_;
  clock::Clock& clock_;
  SavedHook saved_;
};

std::unique_ptr<ScheduleParser> NewScheduleParser(
    std::unique_ptr<sheet::IDataParser> dataParser, std::unique_ptr<dates::IDateParser> dateParser,
    std::shared_ptr<store::ScheduleStorage> scheduleStorage, std::string sheetURL,
    clock::Duration period, std::shared_ptr<status::ImportStatus> status = nullptr,
    clock::Clock& clock = clock::RealClock());

}  // namespace stage_wall::importer
