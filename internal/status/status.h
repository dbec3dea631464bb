// What the import has done lately, kept in memory: the import service records every cycle, the
// web listener and the health checks read it. Each call holds the lock only to copy.
//
//   std::shared_ptr<ImportStatus> status = NewImportStatus();
//   status->RecordSuccess(absl::Now());                      // in the import loop
//   ImportStatus::Snapshot now = status->Get();              // anywhere
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"

namespace stage_wall::status {

// The step of a cycle that failed, as the two failure log lines tell them apart.
enum class Stage {
  kParse,  // the download, the CSV decoding or a date cell
  kSave,   // writing the schedule file
};
std::string_view StageName(Stage stage);  // "parse", "save"

struct Failure {
  absl::Time time;
  Stage stage = Stage::kParse;
  // The error as the failing step words it (the sheet's and the dates' messages are Russian).
  std::string message;
  // The inner fault: the HTTP client's or the CSV decoder's text, the date parser's message, or
  // the save error.
  std::string reason;
};

class ImportStatus {
 public:
  struct Snapshot {
    std::optional<absl::Time> last_attempt;
    std::optional<absl::Time> last_success;
    std::optional<Failure> last_failure;
    uint64_t consecutive_failures = 0;
    uint64_t cycles_ok = 0;
    uint64_t cycles_failed = 0;
  };

  // A cycle that stored its schedule, finished at `at`.
  void RecordSuccess(absl::Time at);
  // A cycle that failed at `failure.time`.
  void RecordFailure(Failure failure);

  Snapshot Get() const;

 private:
  mutable std::mutex mu_;
  Snapshot now_;  // guarded by mu_
};

std::shared_ptr<ImportStatus> NewImportStatus();

}  // namespace stage_wall::status
