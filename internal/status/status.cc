#include "internal/status/status.h"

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

void ImportStatus::RecordSuccess(absl::Time at) {
  std::lock_guard lock(mu_);
  now_.last_attempt = at;
  now_.last_success = at;
  now_.consecutive_failures = 0;
  ++now_.cycles_ok;
}

void ImportStatus::RecordFailure(Failure failure) {
  std::lock_guard lock(mu_);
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
