// The per-request rules of the gateway: target decoding and dispatch, and the header metadata of
// a typical browser-like request.
#include <benchmark/benchmark.h>

#include "internal/gateway/runtime/metadata.h"
#include "internal/gateway/runtime/routes.h"
#include "proto/main.pb.h"

namespace {

namespace runtime = stage_wall::gateway::runtime;

// Times two pieces of per-request work separately: turning a target into a route decision, and
// turning HTTP headers into call metadata. Each benchmark prepares its fixed input before the
// timed loop, so only the work repeated for each request is counted.
void BM_DecodeAndDispatch(benchmark::State& state) {
  // The route table is built once from the stageWall service descriptor, found through the file
  // that declares PingReq.
  const auto routes =
      runtime::RoutesFor(
          *gulls::stage_wall::PingReq::descriptor()->file()->FindServiceByName("stageWall"))
          .value();
  for (auto _ : state) {
    auto path = runtime::DecodePath("/schedule?x=1");
    // The path is decoded anew in each iteration, so the figure covers decoding and dispatch
    // together.
    runtime::Dispatch d = runtime::DispatchRequest(routes, {"GET", *path, "", ""});
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DecodeAndDispatch);

void BM_BuildMetadata(benchmark::State& state) {
  // Mixes ordinary browser headers with a connection-level one and one carrying the Grpc-Metadata-
  // prefix, so that differently named headers are all exercised.
  const std::vector<runtime::Header> headers = {
      {"Host", "localhost:8090"},
      {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"},
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
      {"Accept-Language", "ru-RU,ru;q=0.8,en-US;q=0.5,en;q=0.3"},
      {"Accept-Encoding", "gzip, deflate, br"},
      {"Connection", "keep-alive"},
      {"Cookie", "session=0123456789abcdef"},
      {"Upgrade-Insecure-Requests", "1"},
      {"Sec-Fetch-Dest", "document"},
      {"Grpc-Metadata-Trace-Id", "4bf92f3577b34da6a3ce929d0e0e4736"},
  };
  for (auto _ : state) {
    auto md = runtime::BuildMetadata(headers, "localhost:8090", "127.0.0.1");
    benchmark::DoNotOptimize(md);
  }
}
BENCHMARK(BM_BuildMetadata);

}  // namespace

BENCHMARK_MAIN();
