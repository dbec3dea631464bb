// Test access to a client connection's inside (see client_testing.h).
#include "internal/gateway/grpc_client/client_testing.h"

#include <boost/asio/post.hpp>
#include <future>
#include <utility>

#include "internal/gateway/grpc_client/connection.h"

namespace stage_wall::gateway::grpc_client {

// The counters are atomics, so a test reads them straight from its own thread, without a trip
// through the loop.
std::uint64_t ClientConnPeer::connections_opened(const ClientConn& conn) {
  return conn.impl_->opened_.load();
}

int ClientConnPeer::connections_open(const ClientConn& conn) { return conn.impl_->open_.load(); }

std::uint64_t ClientConnPeer::loop_errors(const ClientConn& conn) {
  return conn.impl_->loop_errors_.load();
}

void ClientConnPeer::Post(ClientConn& conn, std::function<void()> fn) {
  net::post(conn.impl_->loop_, std::move(fn));
}

// One thread runs the loop's handlers in the order posted, so the promise is set after the earlier
// ones. Called from the loop itself, this would wait forever for its own thread.
void ClientConnPeer::Settle(ClientConn& conn) {
  std::promise<void> done;
  net::post(conn.impl_->loop_, [&done] { done.set_value(); });
  done.get_future().wait();
}

}  // namespace stage_wall::gateway::grpc_client
