// What the change journal adds to each import cycle, at several schedule sizes, beside the cost
// the cycle pays anyway to encode the schedule for its save (BM_EncodeSchedule):
//   BM_RecordUnchanged  a cycle whose sheet did not change (the common case), with every
//                       performance in the journal's history;
//   BM_DiffOneChange    the change set of a schedule with one gathering time moved;
//   BM_EncodeJournal    the whole journal file at its bound, 200 sets of `n` changes each.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/time/civil_time.h"
#include "internal/changes/journal.h"
#include "internal/changes/journal_file.h"
#include "internal/files/file.h"
#include "internal/store/codec.h"

namespace {

using stage_wall::models::Day;
using stage_wall::models::DayPerformance;
namespace changes = stage_wall::changes;
namespace files = stage_wall::files;

// `n` performances, three a day, shaped like the real sheet's.
std::vector<Day> Schedule(int n, const std::string& gathering = "17:00") {
  std::vector<Day> days;
  for (int i = 0; i < n; ++i) {
    if (i % 3 == 0) {
      days.push_back({stage_wall::models::DateTime::UTC(
                          absl::FromCivil(absl::CivilDay(2025, 3, 1) + i / 3, absl::UTCTimeZone())),
                      std::vector<DayPerformance>()});
    }
    DayPerformance& p = days.back().Performances->emplace_back();
    p.TimeCollection = i == n / 2 ? gathering : "17:00";
    p.TimeStart = "18:00";
    p.Place = "Дом культуры «Юбилейный»";
    p.Name = absl::StrFormat("Концерт ансамбля «Чайки» №%d", i);
    p.Numbers = {{"Калинка"}, {" Барыня"}, {" Кадриль"}};
    p.Costumes = "красные сарафаны, кокошники";
  }
  return days;
}

void BM_EncodeSchedule(benchmark::State& state) {
  const std::vector<Day> days = Schedule(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string out;
    benchmark::DoNotOptimize(stage_wall::store::EncodeSchedule(days, out));
  }
}

void BM_RecordUnchanged(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string path =
      (std::filesystem::temp_directory_path() / "changes_bench.changes.json").string();
  std::filesystem::remove(path);
  changes::JournalState full;
  for (const Day& day : Schedule(n)) {
    for (const DayPerformance& p : *day.Performances) {
      const changes::PerformanceRef ref = changes::PerformanceRef::Of(day, p);
      full.performances[ref.Key()] = {ref, {1, absl::Now()}, std::nullopt};
    }
  }
  (void)files::ReplaceFile(path, changes::EncodeJournal(full), 0666);
  const std::vector<Day> days = Schedule(n);
  changes::Journal journal(path, days, absl::Now());
  for (auto _ : state) journal.Record(days, absl::Now());
  std::filesystem::remove(path);
}

void BM_DiffOneChange(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<Day> before = Schedule(n), after = Schedule(n, "16:30");
  for (auto _ : state) benchmark::DoNotOptimize(changes::Diff(before, after));
}

void BM_EncodeJournal(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  changes::JournalState journal;
  const std::vector<Day> before = Schedule(n, "16:00"), after = Schedule(n, "16:30");
  for (uint64_t id = 1; id <= 200; ++id) {
    std::vector<changes::Change> set;
    for (int i = 0; i < n; ++i) set.push_back(changes::Diff(before, after).at(0));
    journal.sets.push_back({id, absl::Now(), std::move(set)});
  }
  journal.version = 200;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = changes::EncodeJournal(journal);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["file_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_EncodeSchedule)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_RecordUnchanged)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_DiffOneChange)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_EncodeJournal)->Arg(1)->Arg(10);

}  // namespace

BENCHMARK_MAIN();
