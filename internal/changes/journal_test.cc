/*
 * Exercises the change journal through its public calls and through the file it leaves on disk. A
 * test opens a journal on a scratch path, feeds it successive schedules with times of its own
 * choosing, and checks the view it publishes. Opening the same path again then shows what reached
 * the file. What the first Record is compared with decides much here: with a baseline it can
 * already yield a set, without one it merely becomes the baseline. The last two tests leave the
 * single thread, one reading views during recording, the other killing a separate writer process
 * and decoding its file.
 */
#include "internal/changes/journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/civil_time.h"
#include "internal/changes/journal_file.h"
#include "tests/support/child.h"
#include "tests/support/fake_sheets.h"
#include "tests/support/fixtures.h"

namespace stage_wall::changes {
namespace {

namespace fs = std::filesystem;
using models::Day;
using models::DayPerformance;
using testing::ElementsAre;
using testing::HasSubstr;

// A fixed start, so ages and stamps are exact sums from it and no test depends on the real clock.
const absl::Time kT0 = absl::FromUnixSeconds(1'740'000'000);
const absl::Duration kDay = absl::Hours(24);

// One day, 2025-03-08 (UTC), with one performance per name, each gathering at `gathering`.
std::vector<Day> Schedule(std::vector<std::string> names, const std::string& gathering = "17:00",
                          const std::string& place = "Зал") {
  // Performances gets an empty vector explicitly because the loop below reaches through it with
  // `->`, which needs a value to be there.
  Day day{.Date = models::DateTime::UTC(
              absl::FromCivil(absl::CivilDay(2025, 3, 8), absl::UTCTimeZone())),
          .Performances = std::vector<DayPerformance>()};
  for (std::string& name : names) {
    DayPerformance& p = day.Performances->emplace_back();
    p.TimeCollection = gathering;
    p.Place = place;
    p.Name = std::move(name);
  }
  return {day};
}

// The date has to match the day Schedule builds, or no lookup would succeed. Place is part of the
// reference: once A has moved to another hall, Ref("A") no longer names it and the new place must
// be passed.
PerformanceRef Ref(const std::string& name, const std::string& place = "Зал") {
  return {"2025-03-08", name, place};
}

std::vector<uint64_t> Ids(const JournalView& view) {
  std::vector<uint64_t> ids;
  for (const ChangeSet& set : view.sets) ids.push_back(set.id);
  return ids;
}

// Returns -1 when the view has no history for the performance, so a forgotten history cannot be
// mistaken for one whose count is low.
int Sequence(const JournalView& view, const PerformanceRef& ref) {
  const PerformanceHistory* h = view.Find(ref);
  return h ? h->sequence : -1;
}

class JournalTest : public support::ScratchDirTest {
 protected:
  // Each call builds a new Journal on the same path, so opening again plays the part of a service
  // restart, and `now` decides what is already too old at that moment.
  std::unique_ptr<Journal> Open(std::optional<std::vector<Day>> baseline, absl::Time now = kT0,
                                JournalOptions options = {}) {
    return NewJournal(path(), std::move(baseline), now, options);
  }
  std::string path() const { return (dir_ / "schedule.changes.json").string(); }
};

TEST(JournalPathTest, BesideTheScheduleFile) {
  struct Case {
    const char* schedule;
    const char* journal;
  };
  // Only a ".json" ending of the last path component is replaced. A dot in a folder name does not
  // count ("a.json/b" gains the suffix), and a file named just ".json" has no stem to keep, so its
  // whole name stays. The first element spells out Case so that the list's type can be deduced.
  for (const Case& c : {Case{"data/schedule.json", "data/schedule.changes.json"},
                        {"schedule.json", "schedule.changes.json"},
                        {"/var/lib/stage_wall/days", "/var/lib/stage_wall/days.changes.json"},
                        {"a.json/b", "a.json/b.changes.json"},
                        {"dir/.json", "dir/.json.changes.json"}}) {
    EXPECT_EQ(JournalPathFor(c.schedule), c.journal);
  }
}

TEST_F(JournalTest, NoBaselineRecordsNothingFirstAndTheNextChangeIsKept) {
  auto journal = Open(std::nullopt);
  // With no baseline there is nothing to compare with, so this schedule is only remembered: the
  // version stays 0 and no file is written.
  journal->Record(Schedule({"A"}), kT0);
  EXPECT_EQ(journal->View()->version, 0u);
  EXPECT_FALSE(fs::exists(path())) << "nothing to keep yet";

  journal->Record(Schedule({"A"}, "16:30"), kT0 + absl::Seconds(15));
  std::shared_ptr<const JournalView> view = journal->View();
  ASSERT_EQ(view->sets.size(), 1u);
  EXPECT_EQ(view->version, 1u);
  EXPECT_EQ(view->sets[0].at, kT0 + absl::Seconds(15));
  EXPECT_THAT(view->sets[0].changes,
              ElementsAre(Change{.kind = Kind::kChanged,
                                 .performance = Ref("A"),
                                 .was = std::nullopt,
                                 .fields = {{Field::kTimeCollection, "17:00", "16:30"}}}));
  EXPECT_EQ(Sequence(*view, Ref("A")), 1);
  EXPECT_EQ(view->Find(Ref("A"))->last_modified, kT0 + absl::Seconds(15));
  EXPECT_TRUE(fs::exists(path()));
}

TEST_F(JournalTest, AnUnchangedScheduleAddsNoSetAndLeavesTheFile) {
  auto journal = Open(Schedule({"A"}));
  journal->Record(Schedule({"A", "B"}), kT0);
  const std::shared_ptr<const JournalView> view = journal->View();
  const fs::file_time_type written = fs::last_write_time(path());
  const std::string bytes = support::ReadFile(path());
  for (int i = 1; i <= 3; ++i) {
    // Blanks people do not see change no value.
    journal->Record(Schedule({"A", "B"}, i % 2 ? "17:00 " : "17:00"), kT0 + absl::Seconds(i));
  }
  // Compares the shared pointers, not their contents: an unchanged schedule must not even publish
  // an equal copy.
  EXPECT_EQ(journal->View(), view) << "the same picture";
  EXPECT_EQ(support::ReadFile(path()), bytes);
  // Equal bytes alone would not reveal a rewrite with the same content; the modification time
  // does.
  EXPECT_EQ(fs::last_write_time(path()), written);
}

TEST_F(JournalTest, ReadsBackWhatItKept) {
  {
    auto journal = Open(Schedule({"A", "B"}));
    journal->Record(Schedule({"A", "B"}, "16:30"), kT0 + absl::Seconds(1));
    // The odd name carries a newline, quotes and a backslash, which must survive the JSON escaping
    // in both directions.
    journal->Record(Schedule({"A", "C\n<&>\"\\"}, "16:30", "Парк"), kT0 + absl::Seconds(2));
  }
  // The view is shared, so it outlives the temporary journal it is taken from.
  auto before = Open(Schedule({"A"}))->View();
  auto reopened = Open(std::nullopt, kT0 + absl::Seconds(3));
  std::shared_ptr<const JournalView> view = reopened->View();
  EXPECT_EQ(view->version, 2u);
  ASSERT_EQ(Ids(*view), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(view->sets[1].at, kT0 + absl::Seconds(2));
  EXPECT_EQ(view->sets[1].changes, before->sets[1].changes);
  EXPECT_EQ(view->sets[1].changes.size(), 3u);  // A's place; C added; B removed
  EXPECT_EQ(view->performances.size(), before->performances.size());
  // Two steps for A: its time changed in set 1 and its place in set 2, and the count is found
  // under the new place.
  EXPECT_EQ(Sequence(*view, Ref("A", "Парк")), 2);

  // Each later set goes on from the version read.
  reopened->Record(Schedule({"A", "B"}), kT0 + absl::Seconds(4));
  // The reopened journal had no baseline, so the Record before this one only supplied it. Removing
  // B is the first real change, and it gets id 3, after version 2 from the file.
  reopened->Record(Schedule({"A"}), kT0 + absl::Seconds(5));
  EXPECT_EQ(Ids(*reopened->View()), (std::vector<uint64_t>{1, 2, 3}));
}

TEST_F(JournalTest, KeepsTheLastSetsWithinCountAndAge) {
  auto journal = Open(Schedule({"A"}), kT0, {.max_sets = 3, .max_age = 10 * kDay});
  auto at = [](int day) { return kT0 + day * kDay; };
  // Each step is a day and the ids that should remain after it. On day 13 set 4, recorded on day
  // 3, is exactly ten days old and still kept, while sets 2 and 3 are twelve and eleven days old
  // and go.
  const std::vector<std::pair<int, std::vector<uint64_t>>> steps = {
      {0, {1}},     {1, {1, 2}}, {2, {1, 2, 3}}, {3, {2, 3, 4}},  // the count bounds
      {13, {4, 5}},  // the age bounds: sets 2 and 3 are older than ten days
  };
  int n = 0;
  for (const auto& [day, ids] : steps) {
    SCOPED_TRACE(day);
    // The growing n gives every step a gathering time not used before, so each one records exactly
    // one set.
    journal->Record(Schedule({"A"}, absl::StrCat(++n, ":00")), at(day));
    EXPECT_EQ(Ids(*journal->View()), ids);
  }
  // Age forgets sets also when nothing changes, and on the file.
  journal->Record(Schedule({"A"}, absl::StrCat(n, ":00")), at(14));
  EXPECT_EQ(Ids(*journal->View()), (std::vector<uint64_t>{5}));
  EXPECT_EQ(Ids(*Open(std::nullopt, at(14))->View()), (std::vector<uint64_t>{5}));
  // And when the service starts after a long pause; the version never goes back.
  auto later = Open(std::nullopt, at(30), {.max_sets = 3, .max_age = 10 * kDay});
  // Opening alone applies the age bound: set 5 dates from day 13 and is seventeen days old on day
  // 30. The version is kept apart from the sets, so the next id is 6 even though the list is
  // empty.
  EXPECT_TRUE(later->View()->sets.empty());
  EXPECT_EQ(later->View()->version, 5u);
  later->Record(Schedule({"A"}), at(30));
  later->Record(Schedule({"A"}, "9:00"), at(30));
  EXPECT_EQ(Ids(*later->View()), (std::vector<uint64_t>{6}));
}

TEST_F(JournalTest, SequenceOutlivesTheSetsAndFollowsANewPlace) {
  const JournalOptions options{.max_sets = 2, .max_age = 10 * kDay};
  {
    auto journal = Open(Schedule({"A", "B"}), kT0, options);
    for (int i = 1; i <= 5; ++i) {
      journal->Record(Schedule({"A", "B"}, absl::StrCat(i, ":00")), kT0 + absl::Minutes(i));
    }
    // Sets 4 and 5 remain of the five, yet A's sequence is 5: it is stored with the performance
    // and not counted from the sets that are left.
    EXPECT_EQ(journal->View()->sets.size(), 2u);
    EXPECT_EQ(Sequence(*journal->View(), Ref("A")), 5);
  }
  // The baseline repeats the last recorded schedule, so the move to another hall below is the only
  // difference found, and it takes the sequence from 5 to 6.
  auto journal = Open(Schedule({"A", "B"}, "5:00"), kT0 + absl::Hours(1), options);
  EXPECT_EQ(Sequence(*journal->View(), Ref("A")), 5);
  journal->Record(Schedule({"A", "B"}, "5:00", "Парк"), kT0 + absl::Hours(1));
  EXPECT_EQ(Sequence(*journal->View(), Ref("A", "Парк")), 6);
  EXPECT_EQ(journal->View()->Find(Ref("A", "Парк"))->last_modified, kT0 + absl::Hours(1));
}

TEST_F(JournalTest, AHistoryIsForgottenOnlyWhenItsPerformanceHasBeenGoneLongEnough) {
  const JournalOptions options{.max_age = 10 * kDay};
  auto journal = Open(Schedule({"A", "B"}), kT0, options);
  journal->Record(Schedule({"A", "B"}, "16:00"), kT0);
  journal->Record(Schedule({"B"}, "16:00"), kT0 + kDay);  // A goes
  journal->Record(Schedule({"B"}, "16:00"), kT0 + 10 * kDay);
  // A left on day 1, so on day 10 it has been gone nine of the ten days. Leaving did not raise its
  // sequence.
  EXPECT_EQ(Sequence(*journal->View(), Ref("A")), 1) << "gone nine days";
  EXPECT_EQ(Sequence(*Open(std::nullopt, kT0 + 10 * kDay, options)->View(), Ref("A")), 1);
  // Back again: it counts on.
  journal->Record(Schedule({"A", "B"}, "16:00"), kT0 + 10 * kDay);
  journal->Record(Schedule({"A", "B"}, "15:00"), kT0 + 10 * kDay);
  // Coming back did not count either; only the new time took A from 1 to 2.
  EXPECT_EQ(Sequence(*journal->View(), Ref("A")), 2);
  // B stays ever after; A goes for good.
  journal->Record(Schedule({"B"}, "15:00"), kT0 + 11 * kDay);
  // A's absence is measured from its latest departure on day 11, not from the first on day 1, so
  // one second short of day 21 its history is still there.
  journal->Record(Schedule({"B"}, "15:00"), kT0 + 21 * kDay - absl::Seconds(1));
  EXPECT_EQ(Sequence(*journal->View(), Ref("A")), 2);
  // At exactly ten days the history goes. A set of exactly that age is still kept, so the two
  // bounds differ at the edge.
  journal->Record(Schedule({"B"}, "15:00"), kT0 + 21 * kDay);
  EXPECT_EQ(Sequence(*journal->View(), Ref("A")), -1);
  EXPECT_EQ(Sequence(*journal->View(), Ref("B")), 2);
  EXPECT_EQ(Sequence(*Open(std::nullopt, kT0 + 21 * kDay, options)->View(), Ref("A")), -1);
}

TEST_F(JournalTest, AFileThatIsNoJournalIsKeptAsideAndTheJournalStartsAfresh) {
  std::string whole;
  {
    auto journal = Open(Schedule({"A"}));
    journal->Record(Schedule({"A"}, "16:00"), kT0);
    whole = support::ReadFile(path());
  }
  // Besides text that is no JSON or has the wrong shape, the cases hold another format mark, a
  // real journal cut in half or short of its last byte, a byte that is never valid UTF-8, a set
  // whose id 2 exceeds the version 1, and an unknown kind of change.
  const std::string cases[] = {
      "",
      "not json",
      "{}",
      "[]",
      R"({"format":"stage_wall changes 2","version":0,"sets":[],"performances":[]})",
      whole.substr(0, whole.size() / 2),
      whole.substr(0, whole.size() - 1),
      std::string(R"({"format":"stage_wall changes 1","version":1,"sets":[],"performances":[]})")
          .replace(1, 0, "\"x\":\"\xFF\","),
      R"({"format":"stage_wall changes 1","version":1,"sets":[{"id":2,"at":"2025-03-08T00:00:00Z","changes":[]}],"performances":[]})",
      R"({"format":"stage_wall changes 1","version":1,"sets":[{"id":1,"at":"2025-03-08T00:00:00Z","changes":[{"kind":"renamed","performance":{"date":"","name":"","place":""},"fields":[]}]}],"performances":[]})",
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes);
    // Clears the previous case's copy, so the check on the ".bad" file below can only be met by
    // this case.
    fs::remove(path() + ".bad");
    support::WriteFileAtomically(path(), bytes);
    testing::internal::CaptureStderr();
    auto journal = Open(Schedule({"A"}));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log,
                HasSubstr(absl::StrCat("Change journal ", path(), " is not a change journal (")));
    EXPECT_THAT(log, HasSubstr(absl::StrCat("): moved to ", path(), ".bad, starting empty\n")));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_EQ(support::ReadFile(path() + ".bad"), bytes);
    EXPECT_EQ(journal->View()->version, 0u);
    // Starting afresh includes the numbering: the change from 17:00 to 16:00 gets id 1.
    journal->Record(Schedule({"A"}, "16:00"), kT0);
    EXPECT_EQ(Ids(*Open(std::nullopt)->View()), (std::vector<uint64_t>{1}));
  }
}

TEST_F(JournalTest, AFileThatCannotBeReadIsLeftAloneAndChangesLiveInMemory) {
  // A directory at the journal's path exists but cannot be read as a file, unlike a missing file,
  // which is an ordinary first start.
  fs::create_directory(path());
  testing::internal::CaptureStderr();
  auto journal = Open(Schedule({"A"}));
  journal->Record(Schedule({"A"}, "16:00"), kT0);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr(absl::StrCat("Change journal ", path(),
                                          " cannot be read, keeping changes in memory only: ")));
  // The capture spans both opening and recording, so a single line means that Record adds no
  // complaint of its own.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_EQ(journal->View()->version, 1u);
  EXPECT_TRUE(fs::is_directory(path()));
  // No temporary file beside the directory: a journal living in memory does not start a write.
  EXPECT_FALSE(fs::exists(path() + ".tmp"));
}

TEST_F(JournalTest, AFailingWriteIsSaidOnceAndTheNextWriteCatchesUp) {
  const fs::path folder = dir_ / "gone";
  const std::string file = (folder / "schedule.changes.json").string();
  auto journal = NewJournal(file, Schedule({"A"}), kT0);
  testing::internal::CaptureStderr();
  // The folder does not exist, so each of the three changes fails to write, but only the first
  // failure is logged.
  for (int i = 1; i <= 3; ++i) journal->Record(Schedule({"A"}, absl::StrCat(i, ":00")), kT0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(support::Messages(log),
              ElementsAre(absl::StrCat("Change journal ", file, " cannot be written: open ", file,
                                       ".tmp: No such file or directory")));
  EXPECT_EQ(journal->View()->version, 3u) << "the view goes on";

  fs::create_directory(folder);
  testing::internal::CaptureStderr();
  // The schedule equals the last one recorded, so only the pending write gives Record something to
  // do here.
  journal->Record(Schedule({"A"}, "3:00"), kT0);  // nothing new, but what is unwritten
  log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(
      support::Messages(log),
      ElementsAre(absl::StrCat("Change journal ", file, " written again after 3 failed writes")));
  // The file holds the whole state, so one successful write brings back all three sets whose own
  // writes failed.
  EXPECT_EQ(Ids(*NewJournal(file, std::nullopt, kT0)->View()), (std::vector<uint64_t>{1, 2, 3}));
}

TEST_F(JournalTest, ViewsAreSafeToTakeWhileItRecords) {
  auto journal = Open(Schedule({"A"}));
  std::atomic<bool> done = false;
  std::thread reader([&] {
    uint64_t seen = 0;
    while (!done) {
      std::shared_ptr<const JournalView> view = journal->View();
      EXPECT_GE(view->version, seen);
      // The version and the newest set must agree within one view; a view published half updated
      // would fail here. With no sets yet both are 0.
      EXPECT_EQ(view->sets.empty() ? 0 : view->sets.back().id, view->version);
      seen = view->version;
    }
  });
  for (int i = 1; i <= 200; ++i) journal->Record(Schedule({"A"}, absl::StrCat(i)), kT0);
  // Must come before the join, since the reader loops until it sees the flag.
  done = true;
  reader.join();
  EXPECT_EQ(journal->View()->version, 200u);
}

// A writer killed with SIGKILL at random moments, many times over: the file is always a whole
// journal, at least as new as the last set the writer had recorded, and the writer started on it
// again goes on from it.
TEST_F(JournalTest, IsWholeAfterAKillDuringAWrite) {
  constexpr int kKills = 60, kPerformances = 300, kMaxSets = 20;
  const unsigned seed = std::random_device()();
  // The seed goes into the test's record and its failure messages, so the same series of pauses
  // can be drawn again, though where in a write a kill lands still depends on timing.
  RecordProperty("seed", static_cast<int>(seed));
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pause_us(0, 20'000);
  uint64_t version = 0;
  int cut_off = 0;
  for (int k = 0; k < kKills; ++k) {
    support::Child writer(JOURNAL_WRITER,
                          {path(), std::to_string(kPerformances), std::to_string(kMaxSets)}, dir_);
    // Waiting for the first logged set means the journal file exists by the time of the kill and
    // `recorded` below is at least 1.
    ASSERT_TRUE(writer.WaitFor("recorded ")) << writer.err();
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    writer.Kill(SIGKILL);
    uint64_t recorded = 0;
    // Later messages overwrite earlier ones, so `recorded` ends as the last version logged. The 9
    // skips "recorded ", leaving "7" of "recorded 7".
    for (const std::string& m : writer.Messages()) {
      if (m.starts_with("recorded ")) {
        ASSERT_TRUE(absl::SimpleAtoi(m.substr(9), &recorded)) << m;
      }
    }

    absl::StatusOr<JournalState> state = DecodeJournal(support::ReadFile(path()));
    ASSERT_TRUE(state.ok()) << "kill " << k << ": " << state.status();
    // A restarted writer that could not read the file would have moved it here and begun again
    // from nothing.
    EXPECT_FALSE(fs::exists(path() + ".bad")) << "kill " << k;
    // The writer logs a version only after Record returns, so a logged set must be in the file,
    // and no kill may take the version back.
    EXPECT_GE(state->version, std::max(recorded, version)) << "kill " << k;
    // One more than logged is allowed: killed after the file was replaced but before the log line,
    // a writer that last logged 7 leaves version 8.
    EXPECT_LE(state->version, recorded + 1) << "kill " << k;
    version = state->version;
    ASSERT_EQ(state->sets.size(), std::min<uint64_t>(version, kMaxSets)) << "kill " << k;
    EXPECT_EQ(state->sets.back().id, version);
    EXPECT_EQ(state->sets.back().changes.size(), size_t{kPerformances});
    EXPECT_EQ(state->performances.size(), size_t{kPerformances});
    for (const auto& [key, entry] : state->performances) {
      // Each of the writer's steps changes every performance, so each sequence equals the number
      // of sets ever recorded, also across restarts and after old sets are dropped.
      ASSERT_EQ(entry.history.sequence, static_cast<int>(version)) << key;
    }
    // A leftover temporary file is no failure, only a sign that the kill struck during a write;
    // the count shows how often that happened.
    cut_off += fs::exists(path() + ".tmp");
  }
  std::cout << "[ kills    ] " << kKills << " kills, " << version << " sets recorded; " << cut_off
            << " kills left the new file of a write cut off beside it\n";
}

}  // namespace
}  // namespace stage_wall::changes
