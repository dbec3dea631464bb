// save_loop PATH: saves a large and a small schedule to PATH in turn, for ever, and says "saving"
// on standard output once the first save is done. Killed by the fault tests, which also send its
// standard error (a log line per save) to /dev/null.
#include <cstdio>
#include <vector>

#include "internal/services/schedule_storage/service.h"
#include "tests/faults/schedules.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto storage = stage_wall::schedule_storage::NewScheduleStorage(argv[1]);
  const std::vector<stage_wall::models::Day> schedules[] = {
      stage_wall::faults::Schedule(300, "big"), stage_wall::faults::Schedule(20, "small")};
  for (unsigned i = 0;; ++i) {
    if (!storage->SaveSchedule(schedules[i % 2]).ok()) return 1;
    if (i == 0) {
      std::puts("saving");
      std::fflush(stdout);
    }
  }
}
