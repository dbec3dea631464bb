/*
 * Gives stages and warning kinds their fixed names, words a failure together with its cell, and
 * keeps the running record of import cycles. The two Record methods change now_ under mu_ and Get
 * copies it under the same lock, so a reader never sees a half-recorded cycle.
 */
#include "internal/status/status.h"

#include <string>
#include <utility>

namespace stage_wall::status {

std::string_view StageName(Stage stage) {
  switch (stage) {
    case Stage::kParse:
      return "parse";
    case Stage::kSave:
      return "save";
  }
  return "parse";
}

std::string_view WarningKindName(WarningKind kind) {
  switch (kind) {
    case WarningKind::kMissingColumn:
      return "missing_column";
    case WarningKind::kLooseHeader:
      return "loose_header";
    case WarningKind::kDayRollover:
      return "day_rollover";
    case WarningKind::kUndatedPerformances:
      return "undated_performances";
    case WarningKind::kDateWithoutName:
      return "date_without_name";
    case WarningKind::kBadTime:
      return "bad_time";
    case WarningKind::kDuplicatePerformance:
      return "duplicate_performance";
  }
  return "missing_column";
}

std::string Located(const Failure& failure) {
  if (!failure.where) return failure.message;
  const Cell& c = *failure.where;
  std::string out;
  // Row 0 stands for a whole column, so the text then starts at the column: "«ДАТА»: «...» — ...".
  if (c.row > 0) out += "строка " + std::to_string(c.row) + ", ";
  out += "«" + c.column + "»: «" + c.text + "» — " + failure.message;
  return out;
}

void ImportStatus::RecordSuccess(absl::Time at, std::vector<Warning> warnings) {
  WarningCounts counts{};
  // The kind is the index, so a new kind needs kWarningKinds raised with it, or this writes past
  // the array.
  for (const Warning& w : warnings) ++counts[static_cast<size_t>(w.kind)];
  RecordSuccess(at, std::move(warnings), counts);
}

void ImportStatus::RecordSuccess(absl::Time at, std::vector<Warning> warnings,
                                 const WarningCounts& counts) {
  std::lock_guard lock(mu_);
  now_.warnings = std::move(warnings);
  now_.warning_counts = counts;
  now_.last_attempt = at;
  now_.last_success = at;
  // Only the streak is reset; last_failure stays readable after a success.
  now_.consecutive_failures = 0;
  ++now_.cycles_ok;
}

void ImportStatus::RecordFailure(Failure failure) {
  std::lock_guard lock(mu_);
  // The time is read before the move on the next line empties the failure.
  now_.last_attempt = failure.time;
  now_.last_failure = std::move(failure);
  ++now_.consecutive_failures;
  ++now_.cycles_failed;
}

ImportStatus::Snapshot ImportStatus::Get() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::shared_ptr<ImportStatus> NewImportStatus() { return std::make_shared<ImportStatus>(); }

}  // namespace stage_wall::status
