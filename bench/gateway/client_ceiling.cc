// The ceiling of the gateway's client side: unary calls through the gateway's own gRPC client over
// its one HTTP/2 connection, `inflight` at a time spread over `loops` event loops (as the HTTP
// server's threads make them), no HTTP in front.
//
//   gateway_client_ceiling --target 127.0.0.1:18081 --method Ping|GetDays [--inflight 64]
//                          [--loops 4] [--seconds 5]
// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>
//
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/gateway/grpc_client/client.h"

namespace {

namespace net = boost::asio;
using stage_wall::gateway::grpc_client::CallContext;
using stage_wall::gateway::grpc_client::CallResult;
using stage_wall::gateway::grpc_client::ClientConn;

std::atomic<bool> stop{false};
std::atomic<long> ok{0}, failed{0};

// Calls one after another until told to stop.
net::awaitable<void> Caller(ClientConn& conn, std::string method) {
  while (!stop.load(std::memory_order_relaxed)) {
    CallContext context;
    net::awaitable<CallResult> call = conn.Invoke(method, "", context);
    CallResult result = co_await std::move(call);
    (result.status.ok() ? ok : failed).fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string target = "127.0.0.1:18081", method = "Ping";
  int inflight = 64, loops = 4, seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--target"))
      target = argv[i + 1];
    else if (!std::strcmp(argv[i], "--method"))
      method = argv[i + 1];
    else if (!std::strcmp(argv[i], "--inflight"))
      inflight = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--loops"))
      loops = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--seconds"))
      seconds = std::atoi(argv[i + 1]);
  }
  auto conn = stage_wall::gateway::grpc_client::Dial(target);
  if (!conn.ok()) {
    std::fprintf(stderr, "dial %s: %s\n", target.c_str(),
                 std::string(conn.status().message()).c_str());
    return 1;
  }
  const std::string path = "/gulls.stage_wall.stageWall/" + method;
  std::vector<std::unique_ptr<net::io_context>> contexts;
  for (int i = 0; i < loops; ++i) contexts.push_back(std::make_unique<net::io_context>(1));
  for (int i = 0; i < inflight; ++i) {
    net::co_spawn(*contexts[i % loops], Caller(**conn, path), net::detached);
  }
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (auto& c : contexts) threads.emplace_back([&c] { c->run(); });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long calls = ok.load();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop = true;
  for (auto& t : threads) t.join();
  std::printf("%s: %.0f calls/s (%ld ok, %ld failed, %d in flight on %d loops, one connection)\n",
              method.c_str(), calls / elapsed, ok.load(), failed.load(), inflight, loops);
  return failed.load() == 0 ? 0 : 1;
}
