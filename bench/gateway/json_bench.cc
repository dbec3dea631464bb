// Rendering of GetDays replies: our transcoder from the wire bytes and our reflection renderer
// from a message, against protobuf's own JSON printer (which escapes differently: a reference
// only).
#include <benchmark/benchmark.h>

#include "absl/strings/str_format.h"
#include "google/protobuf/arena.h"
#include "google/protobuf/util/json_util.h"
#include "internal/gateway/runtime/json.h"
#include "proto/main.pb.h"

namespace {

using gulls::stage_wall::GetDaysRsp;

// A schedule of `days` days with three performances of five numbers each, in Russian.
GetDaysRsp Schedule(int days) {
  GetDaysRsp rsp;
  for (int d = 0; d < days; ++d) {
    auto* day = rsp.add_days();
    day->set_date(absl::StrFormat("2025-%02d-%02d 00:00:00 +0300 MSK", 1 + d / 28, 1 + d % 28));
    for (int p = 0; p < 3; ++p) {
      auto* perf = day->add_performances();
      perf->set_time_collection("17:30");
      perf->set_time_start("18:00");
      perf->set_place("Дом культуры \"Октябрь\", ул. Ленина, 12");
      perf->set_name("Отчётный концерт ансамбля\nВторое отделение");
      for (int n = 0; n < 5; ++n) perf->add_numbers()->set_name("Русская плясовая «Калинка»");
      perf->set_costumes("красные сарафаны, кокошники");
    }
  }
  return rsp;
}

// The gateway's path: the reply's wire bytes straight to JSON.
void BM_Transcode(benchmark::State& state) {
  const std::string wire = Schedule(static_cast<int>(state.range(0))).SerializeAsString();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    (void)stage_wall::gateway::runtime::TranscodeTo(*GetDaysRsp::descriptor(), wire, &out);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["json_bytes"] = static_cast<double>(bytes);
  state.counters["wire_bytes"] = static_cast<double>(wire.size());
}
BENCHMARK(BM_Transcode)->Arg(0)->Arg(10)->Arg(100)->Arg(1000);

void BM_MarshalByReflection(benchmark::State& state) {
  const GetDaysRsp rsp = Schedule(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    (void)stage_wall::gateway::runtime::MarshalByReflectionTo(rsp, &out);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MarshalByReflection)->Arg(0)->Arg(10)->Arg(100)->Arg(1000);

// What a client that hands over message objects does: parse the bytes onto an arena, then
// render by reflection.
void BM_ParseThenMarshal(benchmark::State& state) {
  const std::string wire = Schedule(static_cast<int>(state.range(0))).SerializeAsString();
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto* rsp = google::protobuf::Arena::CreateMessage<GetDaysRsp>(&arena);
    (void)rsp->ParseFromString(wire);
    std::string out;
    (void)stage_wall::gateway::runtime::MarshalByReflectionTo(*rsp, &out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ParseThenMarshal)->Arg(10)->Arg(100)->Arg(1000);

void BM_ProtobufJsonPrinter(benchmark::State& state) {
  const GetDaysRsp rsp = Schedule(static_cast<int>(state.range(0)));
  google::protobuf::util::JsonPrintOptions options;
  options.always_print_primitive_fields = true;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    (void)google::protobuf::util::MessageToJsonString(rsp, &out, options);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ProtobufJsonPrinter)->Arg(100);

// The wire encoding of the same reply, for scale: the gRPC hop does at least this much.
void BM_SerializeToString(benchmark::State& state) {
  const GetDaysRsp rsp = Schedule(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string out = rsp.SerializeAsString();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SerializeToString)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
