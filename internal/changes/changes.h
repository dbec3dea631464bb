// What an import changed in the schedule, performance by performance, and the journal's record of
// it as its readers see it. A performance is known as the calendar feed knows it: by its day's
// date, its name and its place, as stored.
//
//   std::vector<Change> changes = Diff(before, after);   // empty: nothing people would see
//   std::shared_ptr<const JournalView> view = journal.View();
//   const PerformanceHistory* h = view->Find(PerformanceRef::Of(day, performance));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "internal/models/day.h"

namespace stage_wall::changes {

struct PerformanceRef {
  std::string date;  // the day's civil date in its own zone, "2025-03-08"; empty: an undated day
  std::string name;
  std::string place;

  static PerformanceRef Of(const models::Day& day, const models::DayPerformance& performance);
  // The date, the name and the place, each framed by its length: a map key.
  std::string Key() const;
  friend bool operator==(const PerformanceRef&, const PerformanceRef&) = default;
};

// The fields of a performance that a change set compares, besides its identity.
enum class Field { kTimeCollection, kTimeStart, kPlace, kNumbers, kCostumes };
std::string_view FieldName(Field field);  // the schedule JSON's: "timeCollection", ...
std::string_view FieldLabel(Field field);  // for people: "сбор", "начало", "место", ...

struct FieldChange {
  Field field = Field::kTimeCollection;
  std::string before;  // numbers as the page shows them: "a, b"
  std::string after;
  friend bool operator==(const FieldChange&, const FieldChange&) = default;
};

enum class Kind {
  kAdded,
  kRemoved,
  kMoved,    // the same name gone from one day and come on another
  kChanged,  // the same performance with other values
};
std::string_view KindName(Kind kind);  // "added", "removed", "moved", "changed"

struct Change {
  Kind kind = Kind::kChanged;
  PerformanceRef performance;         // as it is now; the one gone for kRemoved
  std::optional<PerformanceRef> was;  // kMoved (and a changed place): as it was
  std::vector<FieldChange> fields;    // kChanged and kMoved: the values that differ
  friend bool operator==(const Change&, const Change&) = default;
};

// How a change without `was` is written: without the member (the journal's file) or with null
// (what the wall serves).
enum class AbsentWas { kOmitted, kNull };
// {"date":...,"name":...,"place":...}, texts as the schedule file writes them.
void AppendPerformanceRefJSON(std::string& out, const PerformanceRef& ref);
// {"kind":...,"performance":{...},"was":{...},"fields":[{"field":...,"before":...,"after":...}]}.
void AppendChangeJSON(std::string& out, const Change& change, AbsentWas absent_was);

// The change set from `before` to `after`, in the order of `after` (removals last, in the order
// of `before`); empty when people would see no difference.
std::vector<Change> Diff(const std::vector<models::Day>& before,
                         const std::vector<models::Day>& after);

struct ChangeSet {
  std::uint64_t id = 0;  // grows by one with every set ever recorded, never reused
  absl::Time at;         // when the import that made it stored the schedule
  std::vector<Change> changes;
};

// What the calendar needs of one performance's past: how often it changed (never less than
// before, also when old change sets are forgotten) and when last.
struct PerformanceHistory {
  int sequence = 0;
  absl::Time last_modified;
};

// An immutable picture of the journal: readers keep it as long as they like.
struct JournalView {
  // The id of the newest set ever recorded, also once it is forgotten; 0: none yet.
  std::uint64_t version = 0;
  std::vector<ChangeSet> sets;  // oldest first, within the journal's bounds
  // By PerformanceRef::Key(), for performances that changed since they were first seen.
  std::map<std::string, PerformanceHistory, std::less<>> performances;

  const PerformanceHistory* Find(const PerformanceRef& performance) const;
};

}  // namespace stage_wall::changes
