// Channel arguments that bound a peer, and the thread that returns freed heap.
#include "internal/app/transport.h"

#include <grpc/grpc.h>
#include <malloc.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace stage_wall::app {

void BoundPeers(grpc::ServerBuilder& builder) {
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
}

std::jthread StartReturningFreedMemory(TrimOptions options) {
  return std::jthread([options](const std::stop_token& stop) {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    while (!wake.wait_for(lock, stop, options.period, [] { return false; })) {
      // Each allocating thread's arena keeps what it freed; after a burst that is most of the
      // burst's peak, held until the same threads allocate again.
      if (mallinfo2().fordblks > options.free_bytes) malloc_trim(0);
    }
  });
}

}  // namespace stage_wall::app
