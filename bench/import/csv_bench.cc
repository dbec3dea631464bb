// Decoding a sheet export into row records, beside a pass that only splits the same bytes at commas
// and line ends (the floor for any CSV reader). Compare the two at the same row count.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/importer/service.h"
#include "internal/sheet/csv.h"

namespace {

// A sheet of `rows` data rows shaped like the real one: a date on every third row, Cyrillic text,
// and quoted cells with commas and line breaks.
std::string Sheet(int rows) {
  std::string s =
      "ДАТА,день недели,НАЗВАНИЕ,МЕСТО,время СБОРА (для концерта),время НАЧАЛА,ЧТО ТАНЦУЕМ,"
      "КОСТЮМЫ\r\n";
  const char* days[] = {"понедельник", "вторник", "среда", "четверг", "пятница", "суббота"};
  for (int i = 0; i < rows; ++i) {
    if (i % 3 == 0) s += std::to_string(i % 28 + 1) + " мая";
    s += ',';
    s += days[i % 6];
    s += ",Концерт ансамбля «Чайки» №" + std::to_string(i);
    s += ",Дом культуры «Юбилейный»";
    s += i % 4 == 0 ? ",\"17:00\r\n(у служебного входа)\"" : ",17:30";
    s += ",18:00";
    s += i % 2 == 0 ? ",\"Калинка, Барыня, Кадриль\"" : ",Хоровод";
    s += i % 5 == 0 ? ",\"красные сарафаны,\r\nкокошники\"\r\n" : ",синие\r\n";
  }
  return s;
}

void BM_DecodeCsv(benchmark::State& state) {
  const std::string body = Sheet(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<stage_wall::importer::performance> rows;
    if (!stage_wall::sheet::DecodeCsv(body, stage_wall::sheet::Rows(rows)).ok()) {
      state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

// The decoder's first stage alone: the records, quote rules and field counts, no rows.
void BM_SplitCsv(benchmark::State& state) {
  const std::string body = Sheet(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    stage_wall::sheet::CsvRecords records;
    if (!stage_wall::sheet::SplitCsv(body, records).ok()) state.SkipWithError("split failed");
    benchmark::DoNotOptimize(records.fields.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

void BM_SplitOnly(benchmark::State& state) {
  const std::string body = Sheet(static_cast<int>(state.range(0)));
  std::vector<std::string_view> fields;
  for (auto _ : state) {
    fields.clear();
    const char* start = body.data();
    for (const char *p = body.data(), *end = p + body.size(); p != end; ++p) {
      if (*p == ',' || *p == '\n') {
        fields.emplace_back(start, p - start);
        start = p + 1;
      }
    }
    benchmark::DoNotOptimize(fields.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

BENCHMARK(BM_DecodeCsv)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_SplitCsv)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_SplitOnly)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
