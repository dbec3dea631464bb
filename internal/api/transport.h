// What one HTTP/2 peer of the gRPC server can make the process hold, and the freed heap given back
// to the system after a burst of calls or of hostile traffic.
//
//   grpc::ServerBuilder builder;
//   BoundPeers(builder);
//   std::jthread trimming = StartReturningFreedMemory({.on_quiet = store::ReleaseKeptReaders});
#pragma once

#include <grpcpp/server_builder.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

namespace stage_wall::api {

// A peer that pings more often than the transport allows is not answered with a GOAWAY: each
// premature PING after the first few in one read would add to the transport's pending close error
// and queue one more GOAWAY, all held until the connection ends (20,000 PINGs on one connection
// held 90 MB). Its PINGs are acknowledged instead, and a peer that does not read the
// acknowledgements stops being read.
void BoundPeers(grpc::ServerBuilder& builder);

struct TrimOptions {
  std::chrono::milliseconds period{1000};
  // Free heap kept by the allocator beyond which it is given back at once, busy or not.
  std::size_t free_bytes = 8 << 20;
  // CPU time of the whole process in one period up to which the process counts as quiet.
  std::chrono::milliseconds quiet_cpu{50};
  // Called before the heap is trimmed for quiet: drops what was kept for the next burst.
  std::function<void()> on_quiet;
};

// When to give freed heap back. During a burst, whenever more than `free_bytes` is free; below
// that the allocator keeps what the burst freed (each arena's share of its peak) for its next
// calls, until the first quiet period after it, when all of it goes back once.
class TrimPolicy {
 public:
  enum class Action { kNone, kTrim, kQuietTrim };

  explicit TrimPolicy(const TrimOptions& options)
      : free_bytes_(options.free_bytes), quiet_cpu_(options.quiet_cpu) {}

  // One period: the heap's free bytes at its end and the CPU time the process used in it.
  Action Tick(std::size_t free_bytes, std::chrono::nanoseconds cpu);

 private:
  const std::size_t free_bytes_;
  const std::chrono::nanoseconds quiet_cpu_;
  bool worked_ = false;  // a busy period since the last quiet trim
};

// Every `period`, gives free heap back to the system as TrimPolicy says. The thread ends when the
// returned object is destroyed.
std::jthread StartReturningFreedMemory(TrimOptions options = {});

}  // namespace stage_wall::api
