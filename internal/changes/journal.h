// The change journal: the change sets of the imports, kept in a file beside the schedule file and
// read back at start-up. Each set is the difference between a stored schedule and the one stored
// before it; the file is replaced whole and durably, so a crash leaves the old or the new journal.
//
//   auto journal = NewJournal(JournalPathFor("data/schedule.json"), baseline, clock.WallNow());
//   journal->Record(days, clock.WallNow());                    // on the import task
//   std::shared_ptr<const JournalView> view = journal->View();  // on any thread
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "internal/changes/changes.h"
#include "internal/changes/journal_file.h"
#include "internal/models/day.h"

namespace stage_wall::changes {

struct JournalOptions {
  // The journal keeps at most this many sets, and none older than `max_age`.
  std::size_t max_sets = 200;
  // Also how long a performance's history outlives the performance.
  absl::Duration max_age = absl::Hours(90 * 24);
};

// The journal's file for the schedule file at `schedule_path`, in the same folder:
// "data/schedule.json" -> "data/schedule.changes.json"; a name without ".json" gets
// ".changes.json" appended.
std::string JournalPathFor(std::string_view schedule_path);

class Journal {
 public:
  // Reads what the file at `path` holds. A missing file starts an empty journal; one that is not
  // a journal is logged and kept aside as "<path>.bad". One that cannot be read or kept aside is
  // logged and left alone: the journal then lives in memory only. `baseline` is the schedule that
  // the first Record is compared with; none (no schedule yet): that Record records nothing.
  Journal(std::string path, std::optional<std::vector<models::Day>> baseline, absl::Time now,
          JournalOptions options = {});
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Compares `days`, stored at `at`, with the schedule of the previous call (or the baseline),
  // appends a change set when people would see a difference, forgets what is out of bounds and
  // rewrites the file when anything changed. A failing write is logged once until one succeeds
  // again; the view advances all the same. Calls come from one task at a time.
  void Record(const std::vector<models::Day>& days, absl::Time at);

  // The journal as it is now; a new picture after each Record that changed it.
  std::shared_ptr<const JournalView> View() const;

  const std::string& path() const { return path_; }

 private:
  void Open();
  // Forgets sets and histories out of bounds at `now`; true when it forgot any.
  bool Prune(absl::Time now);
  // Marks the histories of the performances present in `days` as present, the others as gone
  // since `at`; true when any mark changed.
  bool Mark(const std::vector<models::Day>& days, absl::Time at);
  void AddSet(std::vector<Change> changes, absl::Time at);
  void Publish();
  void Write();

  const std::string path_;
  const JournalOptions options_;
  std::optional<std::vector<models::Day>> last_;
  JournalState state_;
  bool writable_ = true;  // false: the file is someone else's, or cannot be read
  bool marked_ = false;   // the histories' presence marks follow `last_`
  bool unwritten_ = false;
  int failed_writes_ = 0;

  mutable std::mutex mu_;
  std::shared_ptr<const JournalView> view_;  // guarded by mu_
};

std::unique_ptr<Journal> NewJournal(std::string path,
                                    std::optional<std::vector<models::Day>> baseline,
                                    absl::Time now, JournalOptions options = {});

}  // namespace stage_wall::changes
