// What telling changes costs the wall, over a full journal (200 sets of three changes, the
// journal's bound): its JSON (once per version, and the page's share on each page and stream
// start), its Atom feed (once per version and address), and the calendar with revisions beside
// the calendar without.
#include <benchmark/benchmark.h>

#include "absl/strings/str_format.h"
#include "internal/web/wall/changes_feed.h"
#include "internal/web/wall/render.h"

namespace stage_wall::web::wall {
namespace {

using changes::PerformanceRef;

// `n` days of three performances each, from 2025-01-01.
std::vector<models::Day> Days(int n) {
  std::vector<models::Day> days;
  for (int i = 0; i < n; ++i) {
    const absl::CivilDay date = absl::CivilDay(2025, 1, 1) + i;
    std::vector<models::DayPerformance> performances;
    for (int j = 0; j < 3; ++j) {
      performances.push_back({.TimeCollection = "17:00",
                              .TimeStart = "18:30",
                              .Place = absl::StrFormat("Дворец культуры №%d", j),
                              .Name = absl::StrFormat("Концерт %d-%d", i, j),
                              .Numbers = {{"Калинка"}, {"Барыня"}, {"Кадриль"}},
                              .Costumes = "красные сарафаны, кокошники"});
    }
    days.push_back({models::DateTime::UTC(absl::FromCivil(date, absl::UTCTimeZone())),
                    std::move(performances)});
  }
  return days;
}

// A journal of `sets` sets, each changing the gathering of three performances of `days`.
std::shared_ptr<const changes::JournalView> Journal(const std::vector<models::Day>& days,
                                                    int sets) {
  auto view = std::make_shared<changes::JournalView>();
  const absl::Time start = absl::FromUnixSeconds(1735689600);
  for (int i = 0; i < sets; ++i) {
    changes::ChangeSet set{.id = static_cast<std::uint64_t>(i + 1), .at = start + absl::Hours(i)};
    const models::Day& day = days[static_cast<size_t>(i) % days.size()];
    for (const models::DayPerformance& p : *day.Performances) {
      const PerformanceRef ref = PerformanceRef::Of(day, p);
      set.changes.push_back({.kind = changes::Kind::kChanged,
                             .performance = ref,
                             .fields = {{changes::Field::kTimeCollection, "16:30", "17:00"}}});
      changes::PerformanceHistory& h = view->performances[ref.Key()];
      ++h.sequence;
      h.last_modified = set.at;
    }
    view->sets.push_back(std::move(set));
    view->version = static_cast<std::uint64_t>(i + 1);
  }
  return view;
}

void BM_ChangesJSON(benchmark::State& state) {
  const auto view = Journal(Days(100), 200);
  // All the sets, or the last day's (the page's data: 24 of them at one an hour).
  const absl::Time since =
      state.range(0) ? view->sets.back().at - kChangeMarkTime : absl::InfinitePast();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    AppendChangesJSON(*view, since, out);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ChangesJSON)->Arg(0)->Arg(1);

void BM_ChangesAtom(benchmark::State& state) {
  const auto view = Journal(Days(100), 200);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = RenderAtom(
        *view, {.page = "http://127.0.0.1:8070/", .feed = "http://127.0.0.1:8070/changes.atom"},
        "Расписание");
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ChangesAtom);

// 0: the calendar as without a journal; 1: with every event's revisions looked up.
void BM_Calendar(benchmark::State& state) {
  const std::vector<models::Day> days = Days(100);
  CalendarOptions options;
  if (state.range(0)) options.history = Journal(days, 200);
  for (auto _ : state) benchmark::DoNotOptimize(RenderCalendar(days, options));
}
BENCHMARK(BM_Calendar)->Arg(0)->Arg(1);

}  // namespace
}  // namespace stage_wall::web::wall

BENCHMARK_MAIN();
