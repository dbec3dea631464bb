#include "internal/app/health.h"

#include <grpcpp/generic/async_generic_service.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "absl/status/status.h"
#include "proto/main.grpc.pb.h"

namespace stage_wall::app {

void SetHealth(grpc::HealthCheckServiceInterface& health, bool serving) {
  health.SetServingStatus("", serving);
  health.SetServingStatus(gulls::stage_wall::stageWall::service_full_name(), serving);
}

void KeepHealth(grpc::HealthCheckServiceInterface& health, schedule_probe::ScheduleProbe& probe,
                absl::Duration period, const std::stop_token& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  // Empty at first, so the first result is published whatever it is.
  std::optional<bool> last;
  while (!ctx.stop_requested()) {
    bool serving = probe.Check().error.ok();
    if (last != serving) SetHealth(health, serving);
    last = serving;
    std::unique_lock lock(mu);
    // The predicate stays false, so the wait lasts the whole period unless a stop request ends it
    // early.
    cv.wait_for(lock, ctx, absl::ToChronoNanoseconds(period), [] { return false; });
  }
}

namespace {

namespace exp = grpc::experimental;

// A call to a method that the server does not register reaches a generic handler (gRPC's own,
// which answers UNIMPLEMENTED, or one of ours), whose path is whatever the client sent. (The
// fallback of a server without callback methods is a method of its own, already named "unknown".)
const char* MethodLabel(exp::ServerRpcInfo& info) {
  const grpc::ServerContextBase* context = info.server_context();
  if (dynamic_cast<const grpc::GenericCallbackServerContext*>(context) != nullptr ||
      dynamic_cast<const grpc::GenericServerContext*>(context) != nullptr) {
    return "unknown";
  }
  return info.method();
}

// The 17 names of the codes; any other number is reported to clients as UNKNOWN too.
std::string CodeLabel(grpc::StatusCode code) {
  if (code < grpc::StatusCode::OK || code > grpc::StatusCode::UNAUTHENTICATED) {
    code = grpc::StatusCode::UNKNOWN;
  }
  return absl::StatusCodeToString(static_cast<absl::StatusCode>(code));
}

class CallCounter final : public exp::Interceptor {
 public:
  CallCounter(const char* method, metrics::Counter& calls) : method_(method), calls_(calls) {}

  void Intercept(exp::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(exp::InterceptionHookPoints::PRE_SEND_STATUS)) {
      calls_.Add(method_, CodeLabel(methods->GetSendStatus().error_code()));
    }
    methods->Proceed();
  }

 private:
  const char* method_;  // the server's own method name, or a literal
  metrics::Counter& calls_;
};

class CallCounterFactory final : public exp::ServerInterceptorFactoryInterface {
 public:
  explicit CallCounterFactory(metrics::Counter& calls) : calls_(calls) {}
  exp::Interceptor* CreateServerInterceptor(exp::ServerRpcInfo* info) override {
    return new CallCounter(MethodLabel(*info), calls_);
  }

 private:
  metrics::Counter& calls_;
};

}  // namespace

std::unique_ptr<exp::ServerInterceptorFactoryInterface> NewCallCounter(metrics::Counter& calls) {
  return std::make_unique<CallCounterFactory>(calls);
}

}  // namespace stage_wall::app
