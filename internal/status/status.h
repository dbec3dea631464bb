// What the import has done lately, kept in memory: the import service records every cycle, the
// web listener and the health checks read it. Each call holds the lock only to copy.
//
//   std::shared_ptr<ImportStatus> status = NewImportStatus();
//   status->RecordSuccess(absl::Now());                      // in the import loop
//   ImportStatus::Snapshot now = status->Get();              // anywhere
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"

namespace stage_wall::status {

// The step of a cycle that failed, as the two failure log lines tell them apart.
enum class Stage {
  kParse,  // the download, the CSV decoding or a date cell
  kSave,   // writing the schedule file
};
std::string_view StageName(Stage stage);  // "parse", "save"

// A cell of the sheet as its keeper finds it: the row number in the sheet (the header row is row 1;
// a cell with line breaks is still one row), the header of the field's column ("ДАТА") and the
// cell's text.
struct Cell {
  int64_t row = 0;  // 0: the whole column or sheet rather than one row
  std::string column;
  std::string text;
};

// What a successful import found that looks wrong in the sheet. The kinds are a fixed set, so
// that they can be counted by kind.
enum class WarningKind {
  kMissingColumn,         // a field whose column the header row lacks
  kLooseHeader,           // a header that matches a field's only after ignoring case or blanks
  kDayRollover,           // a day number past the month's end ("33 января" is 2 February)
  kUndatedPerformances,   // performances before the first dated row
  kDateWithoutName,       // a dated row with an empty name: its date is dropped
  kBadTime,               // a gathering or start time like a time of day that is none ("25:00")
  kDuplicatePerformance,  // the same date, name and place twice
};
inline constexpr int kWarningKinds = 7;
std::string_view WarningKindName(WarningKind kind);  // "missing_column", "loose_header", ...
// How many warnings of each kind, indexed by the kind's value.
using WarningCounts = std::array<uint64_t, kWarningKinds>;

struct Warning {
  WarningKind kind = WarningKind::kMissingColumn;
  Cell where;
  std::string message;  // in Russian, for the sheet's keeper
};

struct Failure {
  absl::Time time;
  Stage stage = Stage::kParse;
  // The error as the failing step words it (the sheet's and the dates' messages are Russian).
  std::string message;
  // The inner fault: the HTTP client's or the CSV decoder's text, the date parser's message, or
  // the save error.
  std::string reason;
  // The cell that the cycle failed on, when it failed on one (a date the parser rejects).
  std::optional<Cell> where;
};

// "строка 14, «ДАТА»: «31 мартобря» — Неизвестный месяц: мартобря" for a failure on a cell, else
// the message alone.
std::string Located(const Failure& failure);

class ImportStatus {
 public:
  struct Snapshot {
    std::optional<absl::Time> last_attempt;
    std::optional<absl::Time> last_success;
    std::optional<Failure> last_failure;
    uint64_t consecutive_failures = 0;
    uint64_t cycles_ok = 0;
    uint64_t cycles_failed = 0;
    // What the last successful cycle found that looks wrong, in sheet order; the import keeps
    // only the first ones of a long list.
    std::vector<Warning> warnings;
    // All that it found, kept or not, by kind.
    WarningCounts warning_counts{};
  };

  // A cycle that stored its schedule, finished at `at`, with what it found that looks wrong.
  void RecordSuccess(absl::Time at, std::vector<Warning> warnings = {});
  // The same, when `warnings` are the first of the `counts` found.
  void RecordSuccess(absl::Time at, std::vector<Warning> warnings, const WarningCounts& counts);
  // A cycle that failed at `failure.time`.
  void RecordFailure(Failure failure);

  Snapshot Get() const;

 private:
  mutable std::mutex mu_;
  Snapshot now_;  // guarded by mu_
};

std::shared_ptr<ImportStatus> NewImportStatus();

}  // namespace stage_wall::status
