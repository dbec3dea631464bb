/*
 * Publishes the schedule's state to gRPC's health service and counts calls by final status.
 * KeepHealth polls the probe and passes changes to SetHealth. Separately, the factory gives each
 * call an interceptor, and these all add to one shared counter.
 */
#include "internal/app/health.h"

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

class CallCounter final : public exp::Interceptor {
 public:
  CallCounter(const char* method, metrics::Counter& calls) : method_(method), calls_(calls) {}

  void Intercept(exp::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(exp::InterceptionHookPoints::PRE_SEND_STATUS)) {
      // gRPC and abseil number the canonical codes alike: 5 is NOT_FOUND in both.
      const auto code = static_cast<absl::StatusCode>(methods->GetSendStatus().error_code());
      calls_.Add(method_, absl::StatusCodeToString(code));
    }
    // Called at every hook point, because the batch stays held until Proceed.
    methods->Proceed();
  }

 private:
  const char* method_;
  metrics::Counter& calls_;
};

class CallCounterFactory final : public exp::ServerInterceptorFactoryInterface {
 public:
  explicit CallCounterFactory(metrics::Counter& calls) : calls_(calls) {}
  exp::Interceptor* CreateServerInterceptor(exp::ServerRpcInfo* info) override {
    // gRPC takes ownership of the returned interceptor.
    return new CallCounter(info->method(), calls_);
  }

 private:
  metrics::Counter& calls_;
};

}  // namespace

std::unique_ptr<exp::ServerInterceptorFactoryInterface> NewCallCounter(metrics::Counter& calls) {
  return std::make_unique<CallCounterFactory>(calls);
}

}  // namespace stage_wall::app
