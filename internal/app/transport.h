// What one HTTP/2 peer of the gRPC server can make the process hold, and the freed heap given back
// to the system after a burst of calls or of hostile traffic.
//
//   grpc::ServerBuilder builder;
//   BoundPeers(builder);
//   std::jthread trimming = StartReturningFreedMemory();
#pragma once

#include <grpcpp/server_builder.h>

#include <chrono>
#include <cstddef>
#include <thread>

namespace stage_wall::app {

// A peer that pings more often than the transport allows is not answered with a GOAWAY: each
// premature PING after the first few in one read would add to the transport's pending close error
// and queue one more GOAWAY, all held until the connection ends (20,000 PINGs on one connection
// held 90 MB). Its PINGs are acknowledged instead, and a peer that does not read the
// acknowledgements stops being read.
void BoundPeers(grpc::ServerBuilder& builder);

struct TrimOptions {
  std::chrono::milliseconds period{1000};
  // Free heap kept by the allocator beyond which it is given back.
  std::size_t free_bytes = 8 << 20;
};

// Every `period`, gives free heap back to the system once more than `free_bytes` of it is held.
// The thread ends when the returned object is destroyed.
std::jthread StartReturningFreedMemory(TrimOptions options = {});

}  // namespace stage_wall::app
