// The change journal: records a change set per import that changed the schedule, keeps it within
// its bounds, and keeps its file in step.
#include "internal/changes/journal.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <set>
#include <utility>

#include "absl/status/status.h"
#include "internal/files/file.h"
#include "internal/logging/log.h"

namespace stage_wall::changes {

std::string JournalPathFor(std::string_view schedule_path) {
  constexpr std::string_view kJson = ".json";
  if (files::SplitPath(schedule_path).name.size() > kJson.size() &&
      schedule_path.ends_with(kJson)) {
    schedule_path.remove_suffix(kJson.size());
  }
  return std::string(schedule_path) + ".changes.json";
}

Journal::Journal(std::string path, std::optional<std::vector<models::Day>> baseline, absl::Time now,
                 JournalOptions options)
    : path_(std::move(path)), options_(options), last_(std::move(baseline)) {
  Open();
  // What fell out of the bounds while the service was down goes with the next write.
  if (Prune(now)) unwritten_ = true;
  Publish();
}

void Journal::Open() {
  std::string bytes;
  const absl::Status read = files::ReadWholeFile(path_, bytes, 0);
  if (absl::IsNotFound(read)) return;
  if (!read.ok()) {
    writable_ = false;
    logging::Printf("Change journal %s cannot be read, keeping changes in memory only: %s", path_,
                    read.message());
    return;
  }
  absl::StatusOr<JournalState> state = DecodeJournal(bytes);
  if (state.ok()) {
    state_ = *std::move(state);
    return;
  }
  // Never overwritten unseen: a file that is not ours (or was damaged) stays for someone to look
  // at, and the journal starts afresh beside it.
  const std::string aside = path_ + ".bad";
  if (std::rename(path_.c_str(), aside.c_str()) != 0) {
    const absl::Status moved = absl::ErrnoToStatus(errno, "rename");
    writable_ = false;
    logging::Printf(
        "Change journal %s is not a change journal (%s) and cannot be moved to %s: %s; keeping "
        "changes in memory only",
        path_, state.status().message(), aside, moved.message());
    return;
  }
  logging::Printf("Change journal %s is not a change journal (%s): moved to %s, starting empty",
                  path_, state.status().message(), aside);
}

void Journal::Record(const std::vector<models::Day>& days, absl::Time at) {
  bool changed = false;
  const bool same = last_ && days == *last_;
  if (!last_) {
    last_ = days;  // the first schedule: nothing to compare it with
  } else if (!same) {
    std::vector<Change> diff = Diff(*last_, days);
    *last_ = days;
    if (!diff.empty()) {
      AddSet(std::move(diff), at);
      changed = true;
    }
  }
  // Which performances are there changes only with the schedule.
  if (!same || !marked_) {
    changed |= Mark(days, at);
    marked_ = true;
  }
  changed |= Prune(at);
  if (changed) {
    Publish();
    unwritten_ = true;
  }
  if (unwritten_ && writable_) Write();
}

std::shared_ptr<const JournalView> Journal::View() const {
  std::lock_guard lock(mu_);
  return view_;
}

void Journal::AddSet(std::vector<Change> changes, absl::Time at) {
  std::set<std::string> counted;  // a performance listed twice in a set changed once
  for (const Change& change : changes) {
    if (change.kind != Kind::kChanged && change.kind != Kind::kMoved) continue;
    std::string key = change.performance.Key();
    if (!counted.insert(key).second) continue;
    int sequence = 0;
    if (auto it = state_.performances.find(key); it != state_.performances.end()) {
      sequence = it->second.history.sequence;
    }
    // A performance with a new place or day goes on counting where it was.
    if (change.was) {
      if (auto it = state_.performances.find(change.was->Key()); it != state_.performances.end()) {
        sequence = std::max(sequence, it->second.history.sequence);
      }
    }
    state_.performances.insert_or_assign(
        std::move(key), HistoryEntry{.performance = change.performance,
                                     .history = {.sequence = sequence + 1, .last_modified = at},
                                     .gone_since = std::nullopt});
  }
  state_.sets.push_back({.id = ++state_.version, .at = at, .changes = std::move(changes)});
}

bool Journal::Mark(const std::vector<models::Day>& days, absl::Time at) {
  if (state_.performances.empty()) return false;
  std::set<std::string> present;
  for (const models::Day& day : days) {
    if (!day.Performances) continue;
    for (const models::DayPerformance& p : *day.Performances) {
      present.insert(PerformanceRef::Of(day, p).Key());
    }
  }
  bool changed = false;
  for (auto& [key, entry] : state_.performances) {
    const bool here = present.contains(key);
    if (here == !entry.gone_since) continue;
    entry.gone_since = here ? std::nullopt : std::optional(at);
    changed = true;
  }
  return changed;
}

bool Journal::Prune(absl::Time now) {
  const absl::Time oldest = now - options_.max_age;
  std::vector<ChangeSet>& sets = state_.sets;
  size_t drop = 0;
  while (drop < sets.size() && (sets.size() - drop > options_.max_sets || sets[drop].at < oldest)) {
    ++drop;
  }
  sets.erase(sets.begin(), sets.begin() + static_cast<std::ptrdiff_t>(drop));
  const size_t forgotten = std::erase_if(state_.performances, [&](const auto& item) {
    return item.second.gone_since && *item.second.gone_since <= oldest;
  });
  return drop > 0 || forgotten > 0;
}

void Journal::Publish() {
  auto view = std::make_shared<JournalView>();
  view->version = state_.version;
  view->sets = state_.sets;
  for (const auto& [key, entry] : state_.performances) {
    view->performances.emplace(key, entry.history);
  }
  std::lock_guard lock(mu_);
  view_ = std::move(view);
}

void Journal::Write() {
  const absl::Status written = files::ReplaceFile(path_, EncodeJournal(state_), 0666);
  if (written.ok()) {
    if (failed_writes_ > 0) {
      logging::Printf("Change journal %s written again after %d failed writes", path_,
                      failed_writes_);
    }
    failed_writes_ = 0;
    unwritten_ = false;
    return;
  }
  // Said once per run of failures; each later Record tries again.
  if (failed_writes_++ == 0) {
    logging::Printf("Change journal %s cannot be written: %s", path_, written.message());
  }
}

std::unique_ptr<Journal> NewJournal(std::string path,
                                    std::optional<std::vector<models::Day>> baseline,
                                    absl::Time now, JournalOptions options) {
  return std::make_unique<Journal>(std::move(path), std::move(baseline), now, options);
}

}  // namespace stage_wall::changes
