// Channel arguments that bound a peer, and the thread that returns freed heap.
#include "internal/api/transport.h"

#include <grpc/grpc.h>
#include <malloc.h>
#include <time.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace stage_wall::api {

void BoundPeers(grpc::ServerBuilder& builder) {
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
}

TrimPolicy::Action TrimPolicy::Tick(std::size_t free_bytes, std::chrono::nanoseconds cpu) {
  const bool busy = cpu > quiet_cpu_;
  if (busy) {
    worked_ = true;
  } else if (worked_) {
    worked_ = false;
    return Action::kQuietTrim;
  }
  return free_bytes > free_bytes_ ? Action::kTrim : Action::kNone;
}

namespace {

std::chrono::nanoseconds ProcessCpu() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

std::jthread StartReturningFreedMemory(TrimOptions options) {
  return std::jthread([options = std::move(options)](const std::stop_token& stop) {
    TrimPolicy policy(options);
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    std::chrono::nanoseconds cpu = ProcessCpu();
    while (!wake.wait_for(lock, stop, options.period, [] { return false; })) {
      const std::chrono::nanoseconds now = ProcessCpu();
      // Each allocating thread's arena keeps what it freed; after a burst that is most of the
      // burst's peak, held until the same threads allocate again.
      switch (policy.Tick(mallinfo2().fordblks, now - cpu)) {
        case TrimPolicy::Action::kQuietTrim:
          if (options.on_quiet) options.on_quiet();
          malloc_trim(0);
          break;
        case TrimPolicy::Action::kTrim:
          malloc_trim(0);
          break;
        case TrimPolicy::Action::kNone:
          break;
      }
      // The trim's own time is not counted as work.
      cpu = ProcessCpu();
    }
  });
}

}  // namespace stage_wall::api
