// Reading the schedule file and converting it for the API, and writing it, against a bare
// simdjson parse of the same bytes already in memory. Sizes: 10, 100 and 1000 days of 3
// performances with 5 numbers each, in Cyrillic.
//
//   taskset -c 3 build/bench/storage/storage_bench --benchmark_repetitions=9
//   --benchmark_report_aggregates_only
//
// Every benchmark but the bare parse reports `x_parse`: its time over that of the bare parse of
// the same bytes, measured in the same process just after it. BM_GetDays is the whole read path
// as the server runs it for an unchanged file (open and read the file, log a line, hash the bytes
// and share the reply kept for them); BM_GetDaysDecoding the same for a file whose bytes the
// service has not seen (decode and write the reply's wire bytes as well); BM_ReadFile and
// BM_LogLine are its system calls on their own. The store's log lines go to /dev/null. The file
// lives in $BENCH_DIR (default /dev/shm, so that the figures are the code's, not the disk's);
// BM_SaveSchedule writes there and BM_SaveScheduleDisk in $BENCH_DISK_DIR (default /tmp), whose
// fsync floor BM_ReplaceFileDisk measures without the encoding.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "absl/time/civil_time.h"
#include "internal/api/services.h"
#include "internal/api/services_testing.h"
#include "internal/logging/log.h"
#include "internal/store/codec_testing.h"
#include "internal/store/service.h"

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

std::string DiskDir() {
  const char* dir = std::getenv("BENCH_DISK_DIR");
  return dir != nullptr ? dir : "/tmp";
}

std::string Bytes(int days) {
  std::string bytes;
  (void)store::EncodeSchedule(Schedule(days), bytes);
  return bytes;
}

// Runs `fn` once per iteration, each time followed by a bare parse of `bytes` (already in
// memory, its own parser), so that both see the same machine at the same moment. The figure is
// the time of `fn` alone; `x_parse` is the time of `fn` over that of the parse.
// `setup` runs before each `fn`, outside the timing.
template <typename Fn, typename Setup = void (*)()>
void RunAgainstParse(
    benchmark::State& state, const std::string& bytes, size_t bytes_counted, Fn fn,
    Setup setup = [] {}) {
  using Clock = std::chrono::steady_clock;
  simdjson::padded_string padded(bytes);
  simdjson::dom::parser parser;
  std::chrono::duration<double> total{}, parse_total{};
  for (auto _ : state) {
    setup();
    Clock::time_point t0 = Clock::now();
    fn();
    Clock::time_point t1 = Clock::now();
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) state.SkipWithError("parse");
    benchmark::DoNotOptimize(root);
    Clock::time_point t2 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    total += t1 - t0;
    parse_total += t2 - t1;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_counted));
  state.counters["x_parse"] = total.count() / parse_total.count();
}

void BM_BareParse(benchmark::State& state) {
  const std::string bytes = Bytes(static_cast<int>(state.range(0)));
  simdjson::padded_string padded(bytes);
  simdjson::dom::parser parser;
  RunAgainstParse(state, bytes, bytes.size(), [&] {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) state.SkipWithError("parse");
    benchmark::DoNotOptimize(root);
  });
}

// The whole read path as the server runs it: open and read the file, log the line, then share
// the reply kept for bytes seen before (`decode` false) or decode them into a new reply.
void GetDays(benchmark::State& state, bool decode) {
  const int days = static_cast<int>(state.range(0));
  auto storage = store::NewScheduleStorage(PathFor(days));
  if (!storage->SaveSchedule(Schedule(days)).ok()) {
    state.SkipWithError("save");
    return;
  }
  std::unique_ptr<api::Services> services = api::NewServices(storage);
  const std::string bytes = Bytes(days);
  RunAgainstParse(state, bytes, bytes.size(), [&] {
    // A service of its own has seen no bytes yet (and costs an allocation to make).
    if (decode) services = api::NewServices(storage);
    grpc::ByteBuffer reply;
    if (!services->GetDays(nullptr, gulls::stage_wall::GetDaysReq(), &reply).ok()) {
      state.SkipWithError("GetDays");
    }
    benchmark::DoNotOptimize(reply);
  });
  std::filesystem::remove(storage->filepath());
}

void BM_GetDays(benchmark::State& state) { GetDays(state, /*decode=*/false); }
void BM_GetDaysDecoding(benchmark::State& state) { GetDays(state, /*decode=*/true); }

// The system calls of a read on their own: open, fstat, one read, close, as the store makes them.
void BM_ReadFile(benchmark::State& state) {
  const int days = static_cast<int>(state.range(0));
  const std::string bytes = Bytes(days);
  const std::string path = PathFor(days);
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  std::string buf;
  RunAgainstParse(state, bytes, bytes.size(), [&] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    buf.resize(static_cast<size_t>(st.st_size) + simdjson::SIMDJSON_PADDING);
    // One read: the buffer has room to spare, so it comes back short at the end of the file.
    ssize_t n = ::read(fd, buf.data(), buf.size());
    benchmark::DoNotOptimize(n);
    ::close(fd);
    benchmark::DoNotOptimize(buf.data());
  });
  std::filesystem::remove(path);
}

// The line each read logs, to /dev/null (a thousandth of a parse: not paired with one).
void BM_LogLine(benchmark::State& state) {
  const std::string path = PathFor(1000);
  for (auto _ : state) logging::Printf("load story from: %s", path);
}

// The two halves of BM_GetDays: decoding bytes already in memory (and freeing the days), and
// converting days into the reply's bytes (BM_SerializeDays).
void BM_Decode(benchmark::State& state) {
  const std::string bytes = Bytes(static_cast<int>(state.range(0)));
  // DecodeSchedule copies its input into a padded buffer; GetSchedule reads into one instead.
  std::string padded;
  RunAgainstParse(state, bytes, bytes.size(), [&] {
    padded.reserve(bytes.size() + simdjson::SIMDJSON_PADDING);
    padded.assign(bytes);
    auto days = store::DecodeSchedule(padded);
    benchmark::DoNotOptimize(days);
  });
}

// The decoder's two readings of the same bytes into a sink that only counts (no records built):
// the quick one, which takes every file the encoder writes, and the full one (the parse into a
// tree, then the walk), which reads every other file.
void ReadingInto(benchmark::State& state, bool full) {
  const std::string bytes = Bytes(static_cast<int>(state.range(0)));
  RunAgainstParse(state, bytes, bytes.size(), [&] {
    store::ScheduleCounter counter;
    absl::Status s =
        full ? store::DecodeScheduleFully(bytes, counter) : store::DecodeSchedule(bytes, counter);
    if (!s.ok() || counter.days() == 0) state.SkipWithError("decode");
  });
}
void BM_QuickReading(benchmark::State& state) { ReadingInto(state, false); }
void BM_FullReading(benchmark::State& state) { ReadingInto(state, true); }

// The conversion on its own: the reply's wire bytes written from the days (and freed).
void BM_SerializeDays(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const std::vector<models::Day> days = Schedule(size);
  RunAgainstParse(state, Bytes(size), 0, [&] {
    grpc::ByteBuffer reply = api::SerializeDays(days);
    benchmark::DoNotOptimize(reply);
  });
}

// The same bytes through the generated message: the days moved into a GetDaysRsp on an arena,
// serialized, the arena freed. The days are copied outside the timing (and are warm in the
// cache, as the decoded days are).
void BM_ToProto(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const std::vector<models::Day> days = Schedule(size);
  std::vector<models::Day> copy;
  RunAgainstParse(
      state, Bytes(size), 0,
      [&] {
        google::protobuf::Arena arena;
        auto* rsp = google::protobuf::Arena::CreateMessage<gulls::stage_wall::GetDaysRsp>(&arena);
        api::ToProto(std::move(copy), *rsp);
        std::string wire = rsp->SerializeAsString();
        benchmark::DoNotOptimize(wire);
      },
      [&] { copy = days; });
}

void BM_Encode(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const std::vector<models::Day> days = Schedule(size);
  const std::string bytes = Bytes(size);
  std::string out;  // reused, as SaveSchedule reuses its buffer
  RunAgainstParse(state, bytes, bytes.size(), [&] {
    out.clear();
    (void)store::EncodeSchedule(days, out);
    benchmark::DoNotOptimize(out);
  });
}

void SaveIn(benchmark::State& state, const std::string& dir) {
  const int size = static_cast<int>(state.range(0));
  auto storage = store::NewScheduleStorage(dir + "/storage_bench." + std::to_string(::getpid()) +
                                           "." + std::to_string(size));
  const std::vector<models::Day> days = Schedule(size);
  const std::string bytes = Bytes(size);
  RunAgainstParse(state, bytes, bytes.size(), [&] {
    if (!storage->SaveSchedule(days).ok()) state.SkipWithError("save");
  });
  std::filesystem::remove(storage->filepath());
}

// Encode and replace the file: on tmpfs, where fsync costs next to nothing, and on the disk.
void BM_SaveSchedule(benchmark::State& state) { SaveIn(state, Dir()); }
void BM_SaveScheduleDisk(benchmark::State& state) { SaveIn(state, DiskDir()); }

// The floor of a save on the disk: the same bytes written to a new file, flushed, renamed over
// the old one and the directory flushed, with no encoding.
void BM_ReplaceFileDisk(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const std::string bytes = Bytes(size);
  const std::string path =
      DiskDir() + "/storage_bench." + std::to_string(::getpid()) + "." + std::to_string(size);
  const std::string tmp = path + ".tmp";
  RunAgainstParse(state, bytes, bytes.size(), [&] {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
      state.SkipWithError("replace");
      return;
    }
    int dfd = ::open(DiskDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dfd);
    ::close(dfd);
  });
  std::filesystem::remove(path);
}

#define SIZES Arg(10)->Arg(100)->Arg(1000)->UseManualTime()
BENCHMARK(BM_BareParse)->SIZES;
BENCHMARK(BM_GetDays)->SIZES;
BENCHMARK(BM_GetDaysDecoding)->SIZES;
BENCHMARK(BM_ReadFile)->SIZES;
BENCHMARK(BM_LogLine);
BENCHMARK(BM_Decode)->SIZES;
BENCHMARK(BM_QuickReading)->SIZES;
BENCHMARK(BM_FullReading)->SIZES;
BENCHMARK(BM_SerializeDays)->SIZES;
BENCHMARK(BM_ToProto)->SIZES;
BENCHMARK(BM_Encode)->SIZES;
BENCHMARK(BM_SaveSchedule)->SIZES;
BENCHMARK(BM_SaveScheduleDisk)->SIZES;
BENCHMARK(BM_ReplaceFileDisk)->SIZES;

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
