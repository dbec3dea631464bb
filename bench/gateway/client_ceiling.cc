// The ceiling of the gateway's client side: unary calls with the gRPC C++ callback API over one
// channel (one HTTP/2 connection), `inflight` at a time, no HTTP in front.
//
//   gateway_client_ceiling --target 127.0.0.1:18081 --method Ping|GetDays [--inflight 64]
//                          [--seconds 5] [--cq-threads N (completion-queue API instead)]
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "proto/main.grpc.pb.h"

namespace {

using gulls::stage_wall::stageWall;

struct Runner {
  std::unique_ptr<stageWall::Stub> stub;
  bool get_days = false;
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  std::atomic<int> active{0};

  void Start() {
    ++active;
    auto* async = stub->async();
    if (get_days) {
      Call<gulls::stage_wall::GetDaysReq, gulls::stage_wall::GetDaysRsp>(
          [async](auto... args) { async->GetDays(std::move(args)...); });
    } else {
      Call<gulls::stage_wall::PingReq, gulls::stage_wall::PingRsp>(
          [async](auto... args) { async->Ping(std::move(args)...); });
    }
  }
  // One call through `start`, its state freed when it ends.
  template <class Req, class Rsp, class StartFn>
  void Call(StartFn start) {
    struct State {
      grpc::ClientContext ctx;
      Req req;
      Rsp rsp;
    };
    auto* state = new State;
    start(&state->ctx, &state->req, &state->rsp,
          std::function<void(grpc::Status)>([this, state](grpc::Status s) {
            delete state;
            Done(s);
          }));
  }
  void Done(const grpc::Status& s) {
    (s.ok() ? done : failed)++;
    --active;
    if (!stop) Start();
  }
};

// The same with the completion-queue API: `threads` threads, each polling a queue of its own.
void RunCq(stageWall::Stub& stub, int inflight, int threads, int seconds, bool get_days) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  struct Call {
    grpc::ClientContext ctx;
    gulls::stage_wall::PingRsp ping;
    gulls::stage_wall::GetDaysRsp days;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<gulls::stage_wall::PingRsp>> p;
    std::unique_ptr<grpc::ClientAsyncResponseReader<gulls::stage_wall::GetDaysRsp>> d;
  };
  auto start = [&](grpc::CompletionQueue* cq) {
    auto* c = new Call;
    if (get_days) {
      c->d = stub.AsyncGetDays(&c->ctx, {}, cq);
      c->d->Finish(&c->days, &c->status, c);
    } else {
      c->p = stub.AsyncPing(&c->ctx, {}, cq);
      c->p->Finish(&c->ping, &c->status, c);
    }
  };
  std::vector<std::unique_ptr<grpc::CompletionQueue>> cqs;
  std::vector<std::thread> pool;
  auto t0 = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    cqs.push_back(std::make_unique<grpc::CompletionQueue>());
    grpc::CompletionQueue* cq = cqs.back().get();
    for (int i = 0; i < inflight / threads; ++i) start(cq);
    pool.emplace_back([&, cq] {
      void* tag;
      bool ok;
      while (cq->Next(&tag, &ok)) {
        auto* c = static_cast<Call*>(tag);
        if (c->status.ok()) ++done;
        delete c;
        if (!stop)
          start(cq);
        else
          cq->Shutdown();
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (auto& t : pool) t.join();
  std::printf("%s: %.0f calls/s (completion queues: %d threads, %d in flight, one channel)\n",
              get_days ? "GetDays" : "Ping", done / elapsed, threads, inflight);
}

}  // namespace

int main(int argc, char** argv) {
  std::string target = "127.0.0.1:18081", method = "Ping";
  int inflight = 64, seconds = 5, cq_threads = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--target"))
      target = argv[i + 1];
    else if (!std::strcmp(argv[i], "--method"))
      method = argv[i + 1];
    else if (!std::strcmp(argv[i], "--inflight"))
      inflight = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--seconds"))
      seconds = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--cq-threads"))
      cq_threads = std::atoi(argv[i + 1]);
  }
  if (cq_threads > 0) {
    auto stub = stageWall::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
    RunCq(*stub, inflight, cq_threads, seconds, method == "GetDays");
    return 0;
  }
  Runner r;
  r.stub = stageWall::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  r.get_days = method == "GetDays";
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < inflight; ++i) r.Start();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  r.stop = true;
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  while (r.active > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("%s: %.0f calls/s (%ld ok, %ld failed, %d in flight, one channel)\n", method.c_str(),
              r.done / elapsed, r.done.load(), r.failed.load(), inflight);
}
