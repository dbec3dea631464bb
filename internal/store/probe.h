// What the schedule file holds right now, for health checks and the status page: its size and
// modification time, and whether it reads and decodes, with its days and performances. Reading
// is quiet (no log line) and a file that has not changed since the last look is not decoded
// again.
//
//   ScheduleProbe probe(storage);
//   ScheduleProbe::Facts facts = probe.Check();
//   if (facts.error.ok()) ... facts.days ...
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "internal/store/service.h"

namespace stage_wall::store {

class ScheduleProbe {
 public:
  struct Facts {
    std::string path;
    // OK when the file reads and decodes; otherwise the system's or the decoder's reason.
    absl::Status error;
    // Known when the file could be looked at (error may still say it does not decode).
    bool found = false;
    uint64_t bytes = 0;
    absl::Time modified;
    // Of the decoded schedule; 0 when it does not decode.
    uint64_t days = 0;
    uint64_t performances = 0;
  };

  explicit ScheduleProbe(std::shared_ptr<const store::ScheduleStorage> storage);

  // Looks at the file now. Safe from any thread; no lock is held while the file is read.
  Facts Check();

 private:
  const std::shared_ptr<const store::ScheduleStorage> storage_;
  std::mutex mu_;
  files::FileStat::Identity last_;  // guarded by mu_
  Facts facts_;                     // guarded by mu_
};

std::unique_ptr<ScheduleProbe> NewScheduleProbe(
    std::shared_ptr<const store::ScheduleStorage> storage);

}  // namespace stage_wall::store
