// The change journal's file: what it holds, its JSON text, and how it is read and replaced. One
// line of JSON, an object marked {"format":"stage_wall changes 1", ...}; times in RFC 3339, UTC.
//
//   absl::StatusOr<JournalState> state = DecodeJournal(bytes);
//   absl::Status written = files::ReplaceFile(path, EncodeJournal(*state), 0666);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "internal/changes/changes.h"

namespace stage_wall::changes {

// A performance's history as the journal keeps it.
struct HistoryEntry {
  PerformanceRef performance;
  PerformanceHistory history;
  std::optional<absl::Time> gone_since;  // since when the schedule lacks it
};

struct JournalState {
  std::uint64_t version = 0;                         // the id of the newest set ever recorded
  std::vector<ChangeSet> sets;                       // oldest first
  std::map<std::string, HistoryEntry> performances;  // by PerformanceRef::Key()
};

std::string EncodeJournal(const JournalState& state);
// Fails on any text that EncodeJournal does not write, naming the fault.
absl::StatusOr<JournalState> DecodeJournal(std::string_view bytes);

}  // namespace stage_wall::changes
