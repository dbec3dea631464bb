// Reading the schedule file and converting it for the API, and writing it, against a bare
// simdjson parse of the same bytes. Sizes: 10, 100 and 1000 days of 3 performances with 5
// numbers each, in Cyrillic.
//
//   build/bench/storage/storage_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only
//
// The store logs a line per read and save; standard error is sent to /dev/null. The file lives in
// $BENCH_DIR (default /dev/shm, so that the figures are the code's, not the disk's).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "absl/time/civil_time.h"
#include "internal/services/schedule_storage/service.h"
#include "internal/services/services.h"

namespace stage_wall {
namespace {

std::vector<models::Day> Schedule(int days) {
  std::vector<models::Day> out;
  for (int d = 0; d < days; ++d) {
    std::vector<models::DayPerformance> performances;
    for (int p = 0; p < 3; ++p) {
      models::DayPerformance perf;
      perf.TimeCollection = "17:30";
      perf.TimeStart = "18:00";
      perf.Place = "Дворец культуры «Юбилейный», большой зал";
      perf.Name = "Праздничный концерт № " + std::to_string(p + 1);
      for (const char* n : {"Калинка", "Барыня", "Хоровод «Берёзка»", "Кадриль", "Яблочко"}) {
        perf.Numbers.push_back({n});
      }
      perf.Costumes = "красные сарафаны, кокошники";
      performances.push_back(std::move(perf));
    }
    out.push_back(models::Day{models::DateTime::Local(absl::FromCivil(
                                  absl::CivilDay(2025, 1, 1 + d), models::LocalZone())),
                              std::move(performances)});
  }
  return out;
}

std::string Dir() {
  const char* dir = std::getenv("BENCH_DIR");
  return dir != nullptr ? dir : "/dev/shm";
}

std::string PathFor(int days) {
  return Dir() + "/storage_bench." + std::to_string(::getpid()) + "." + std::to_string(days);
}

void SetCounters(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_BareParse(benchmark::State& state) {
  std::string bytes;
  (void)schedule_storage::EncodeSchedule(Schedule(static_cast<int>(state.range(0))), bytes);
  simdjson::padded_string padded(bytes);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) state.SkipWithError("parse");
    benchmark::DoNotOptimize(root);
  }
  SetCounters(state, bytes.size());
}

// Read, decode and convert, the reply on an arena as the server builds it.
void BM_GetDays(benchmark::State& state) {
  auto storage = schedule_storage::NewScheduleStorage(PathFor(static_cast<int>(state.range(0))));
  if (!storage->SaveSchedule(Schedule(static_cast<int>(state.range(0)))).ok()) {
    state.SkipWithError("save");
    return;
  }
  auto services = services::NewServices(storage);
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto* rsp = google::protobuf::Arena::CreateMessage<gulls::stage_wall::GetDaysRsp>(&arena);
    if (!services->GetDays(nullptr, gulls::stage_wall::GetDaysReq(), rsp).ok()) {
      state.SkipWithError("GetDays");
    }
    benchmark::DoNotOptimize(rsp);
  }
  SetCounters(state, std::filesystem::file_size(storage->filepath()));
  std::filesystem::remove(storage->filepath());
}

// The two halves of BM_GetDays: decoding the bytes, and converting the days (copied outside
// the timing) into the reply.
void BM_Decode(benchmark::State& state) {
  std::string bytes;
  (void)schedule_storage::EncodeSchedule(Schedule(static_cast<int>(state.range(0))), bytes);
  for (auto _ : state) {
    auto days = schedule_storage::DecodeSchedule(bytes);
    benchmark::DoNotOptimize(days);
  }
  SetCounters(state, bytes.size());
}

void BM_ToProto(benchmark::State& state) {
  std::vector<models::Day> days = Schedule(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<models::Day> copy = days;
    state.ResumeTiming();
    google::protobuf::Arena arena;
    auto* rsp = google::protobuf::Arena::CreateMessage<gulls::stage_wall::GetDaysRsp>(&arena);
    services::ToProto(std::move(copy), *rsp);
    benchmark::DoNotOptimize(rsp);
  }
}

void BM_Encode(benchmark::State& state) {
  std::vector<models::Day> days = Schedule(static_cast<int>(state.range(0)));
  std::string out;  // reused, as SaveSchedule reuses its buffer
  for (auto _ : state) {
    out.clear();
    (void)schedule_storage::EncodeSchedule(days, out);
    benchmark::DoNotOptimize(out);
  }
  SetCounters(state, out.size());
}

void BM_SaveSchedule(benchmark::State& state) {
  auto storage = schedule_storage::NewScheduleStorage(PathFor(static_cast<int>(state.range(0))));
  std::vector<models::Day> days = Schedule(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!storage->SaveSchedule(days).ok()) state.SkipWithError("save");
  }
  SetCounters(state, std::filesystem::file_size(storage->filepath()));
  std::filesystem::remove(storage->filepath());
}

BENCHMARK(BM_BareParse)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_GetDays)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_Decode)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_ToProto)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_Encode)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_SaveSchedule)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
}  // namespace stage_wall

int main(int argc, char** argv) {
  ::setenv("TZ", "Europe/Moscow", 1);
  int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, STDERR_FILENO);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
