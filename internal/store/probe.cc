/*
 * Looks at the schedule file and reports its state, decoding it when its identity differs from the
 * one remembered. Check compares and stores under mu_ in separate short locks, with reading and
 * decoding between them, so threads that see the same change may each decode it.
 */
#include "internal/store/probe.h"

#include <string>

#include "absl/strings/str_format.h"

namespace stage_wall::store {

ScheduleProbe::ScheduleProbe(std::shared_ptr<const store::ScheduleStorage> storage)
    : storage_(std::move(storage)) {}

ScheduleProbe::Facts ScheduleProbe::Check() {
  Facts facts;
  facts.path = storage_->filepath();
  files::FileStat stat;
  bool opened = false, changed = false;
  std::string bytes;
  // Only a regular file that has changed since the last look is read.
  absl::Status read = storage_->ReadFile(bytes, &stat, [&](const files::FileStat& file) {
    opened = true;
    std::lock_guard lock(mu_);
    changed = !(file.identity == last_);
    // Declining here saves the read; the flags then tell Check which case it was.
    return changed && file.regular;
  });
  // The callback never ran, so there is no identity to store and the remembered facts stay as they
  // are.
  if (!opened) {
    facts.error = read;
    return facts;
  }
  if (!changed) {
    std::lock_guard lock(mu_);
    return facts_;
  }
  facts.found = true;
  facts.bytes = stat.bytes;
  facts.modified = stat.modified;
  if (!stat.regular) {
    facts.error =
        absl::FailedPreconditionError(absl::StrFormat("%s is not a regular file", facts.path));
  } else if (!read.ok()) {
    facts.error = read;
  } else {
    store::ScheduleCounter counter;
    facts.error = store::DecodeSchedule(bytes, counter);
    if (facts.error.ok()) {
      facts.days = counter.days();
      facts.performances = counter.performances();
    }
  }

  std::lock_guard lock(mu_);
  // Stored under one lock, so that facts_ describes the file that last_ identifies.
  last_ = stat.identity;
  facts_ = facts;
  return facts;
}

std::unique_ptr<ScheduleProbe> NewScheduleProbe(
    std::shared_ptr<const store::ScheduleStorage> storage) {
  return std::make_unique<ScheduleProbe>(std::move(storage));
}

}  // namespace stage_wall::store
