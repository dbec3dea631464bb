// Grouping decoded sheet rows into days with the real date parser: one import cycle's work after
// the download.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "internal/dates/parser.h"
#include "internal/importer/checks.h"
#include "internal/importer/service.h"

namespace stage_wall::importer {
namespace {

// A sheet like the real one: a dated row every third row, Cyrillic texts, a few numbers each.
std::vector<performance> Rows(int n) {
  std::vector<performance> rows;
  rows.reserve(n);
  for (int i = 0; i < n; ++i) {
    performance p;
    if (i % 3 == 0) {
      p.Date = absl::StrFormat("%d %s", 1 + i / 3 % 28, dates::ruMonths[i / 84 % 12].name);
      p.Day = "суббота";
    }
    p.Name = absl::StrFormat("Отчётный концерт ансамбля №%d", i);
    p.Place = "Дворец культуры «Юность», большой зал";
    p.TimeCollection = "16:30";
    p.TimeStart = "18:00";
    p.Numbers = "Вальс, Полька, Кадриль, Русский перепляс";
    p.Costumes = "красные сарафаны, кокошники";
    rows.push_back(std::move(p));
  }
  return rows;
}

void BM_MapSchedule(benchmark::State& state) {
  setenv("TZ", "Europe/Moscow", 1);
  auto parser =
      NewScheduleParser(nullptr, dates::NewDateParser(), nullptr, "", std::chrono::seconds(15));
  const std::vector<performance> rows = Rows(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<performance> input = rows;  // mapSchedule consumes its rows
    state.ResumeTiming();
    absl::StatusOr<std::vector<models::Day>> days = parser->mapSchedule(std::move(input));
    if (!days.ok()) state.SkipWithError("mapping failed");
    benchmark::DoNotOptimize(days);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapSchedule)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The sheet's warnings over the same rows, which a cycle computes before it maps them; this sheet
// has none, so the figure is the checks' own cost.
void BM_CheckSheet(benchmark::State& state) {
  setenv("TZ", "Europe/Moscow", 1);
  auto dates = dates::NewDateParser();
  const std::vector<performance> rows = Rows(static_cast<int>(state.range(0)));
  sheet::SheetLayout layout;
  for (const sheet::Column<performance>& c : performance::kColumns) {
    layout.binding.push_back(static_cast<int>(layout.header.size()));
    layout.header.emplace_back(c.header);
  }
  for (size_t i = 0; i < rows.size(); ++i) layout.rows.push_back(i + 2);
  for (auto _ : state) {
    SheetFindings found = CheckSheet(rows, layout, *dates);
    if (!found.warnings.empty()) state.SkipWithError("the sheet should be clean");
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CheckSheet)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_DateParse(benchmark::State& state) {
  setenv("TZ", "Europe/Moscow", 1);
  auto dates = dates::NewDateParser();
  for (auto _ : state) benchmark::DoNotOptimize(dates->Parse("15 Сентября"));
}
BENCHMARK(BM_DateParse);

}  // namespace
}  // namespace stage_wall::importer

BENCHMARK_MAIN();
