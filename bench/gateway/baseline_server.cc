// The ceiling of the gRPC hop: the stageWall API with no file and no parsing. GetDays answers a
// reply built once at start-up from the benchmark schedule.
//
//   gateway_baseline_server --port 18081 --api callback|sync|mixed [--days 100]
//     mixed: Ping on the callback API, GetDays on the synchronous one (each at its best)
//   gateway_baseline_server --write-schedule FILE [--days 100]   (writes the same schedule, exits)
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "bench/gateway/schedule_fixture.h"
#include "proto/main.grpc.pb.h"

namespace {

using gulls::stage_wall::GetDaysReq;
using gulls::stage_wall::GetDaysRsp;
using gulls::stage_wall::PingReq;
using gulls::stage_wall::PingRsp;
using gulls::stage_wall::stageWall;

// Serves one prebuilt GetDaysRsp through three interchangeable gRPC services, so that a load run
// measures the RPC layer and a message copy, not schedule work. main builds the reply, hands the
// same object by reference to a synchronous, a callback and a mixed service, and registers just
// one of them according to --api. Handlers only read that shared reply, so concurrent calls need
// no lock. With --write-schedule it writes the schedule as a file and exits before any server
// exists.
class SyncBaseline final : public stageWall::Service {
 public:
  explicit SyncBaseline(const GetDaysRsp& reply) : reply_(reply) {}
  grpc::Status Ping(grpc::ServerContext*, const PingReq*, PingRsp*) override {
    return grpc::Status::OK;
  }
  grpc::Status GetDays(grpc::ServerContext*, const GetDaysReq*, GetDaysRsp* reply) override {
    *reply = reply_;
    return grpc::Status::OK;
  }

 private:
  // A reference, not a copy: the reply must outlive the service and stay unchanged while calls
  // run.
  const GetDaysRsp& reply_;
};

class CallbackBaseline final : public stageWall::CallbackService {
 public:
  explicit CallbackBaseline(const GetDaysRsp& reply) : reply_(reply) {}
  grpc::ServerUnaryReactor* Ping(grpc::CallbackServerContext* context, const PingReq*,
                                 PingRsp*) override {
    // The default reactor belongs to the call context, so nothing here allocates or frees it.
    // Finish must be called exactly once, or the call never completes.
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
  // The reply is filled before Finish, because gRPC may serialize it as soon as Finish is called.
  // Nothing here blocks, as a callback handler must not hold up the library's threads.
  grpc::ServerUnaryReactor* GetDays(grpc::CallbackServerContext* context, const GetDaysReq*,
                                    GetDaysRsp* reply) override {
    *reply = reply_;
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

 private:
  const GetDaysRsp& reply_;
};

// Ping from the callback API, GetDays from the synchronous one.
class MixedBaseline final : public stageWall::WithCallbackMethod_Ping<stageWall::Service> {
 public:
  explicit MixedBaseline(const GetDaysRsp& reply) : reply_(reply) {}
  // Replaces the callback form of Ping that the WithCallbackMethod_Ping wrapper adds; GetDays
  // keeps the synchronous signature of the wrapped Service.
  grpc::ServerUnaryReactor* Ping(grpc::CallbackServerContext* context, const PingReq*,
                                 PingRsp*) override {
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
  grpc::Status GetDays(grpc::ServerContext*, const GetDaysReq*, GetDaysRsp* reply) override {
    *reply = reply_;
    return grpc::Status::OK;
  }

 private:
  const GetDaysRsp& reply_;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 18081, days = 100;
  std::string api = "callback", schedule_file;
  // Arguments are read as flag and value pairs: an unknown flag is skipped with its value, and a
  // last flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--port"))
      port = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--api"))
      api = argv[i + 1];
    else if (!std::strcmp(argv[i], "--days"))
      days = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--write-schedule"))
      schedule_file = argv[i + 1];
  }
  if (!schedule_file.empty()) {
    std::ofstream(schedule_file, std::ios::binary) << stage_wall::bench::FixtureFile(days);
    return 0;
  }
  // Must be declared before the services and the server, so that it is destroyed after them. The
  // default 100 days give 300 performances, three a day.
  const GetDaysRsp reply = stage_wall::bench::FixtureReply(days);
  SyncBaseline sync(reply);
  CallbackBaseline callback(reply);
  MixedBaseline mixed(reply);
  grpc::ServerBuilder builder;
  builder.AddListeningPort("0.0.0.0:" + std::to_string(port), grpc::InsecureServerCredentials());
  // Any --api value other than sync or mixed, misspelt ones included, selects the callback
  // service.
  if (api == "sync") {
    builder.RegisterService(&sync);
  } else if (api == "mixed") {
    builder.RegisterService(&mixed);
  } else {
    builder.RegisterService(&callback);
  }
  // BuildAndStart returns null when the server cannot start, for example when the port is taken.
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "baseline: cannot serve on port %d\n", port);
    return 1;
  }
  std::fprintf(stderr, "baseline (%s API, %d days, GetDaysRsp %zu bytes) on port %d\n", api.c_str(),
               days, reply.ByteSizeLong(), port);
  server->Wait();
}
