// Test access to a client connection's inside: how many connections it opened and has open, the
// errors its loop caught, and code run on its loop.
//
//   EXPECT_EQ(grpc_client::ClientConnPeer::connections_opened(*conn), 1u);
#pragma once

#include <cstdint>
#include <functional>

#include "internal/gateway/grpc_client/client.h"

namespace stage_wall::gateway::grpc_client {

class ClientConnPeer {
 public:
  // Connections opened so far (TCP connected), and those open now.
  static std::uint64_t connections_opened(const ClientConn& conn);
  static int connections_open(const ClientConn& conn);
  // Exceptions that escaped a handler on the connection's loop.
  static std::uint64_t loop_errors(const ClientConn& conn);
  // Runs `fn` on the connection's loop, as one of its handlers.
  static void Post(ClientConn& conn, std::function<void()> fn);
  // Returns once the handlers posted to the connection's loop before the call have run (a fake
  // clock's timers that fell due among them).
  static void Settle(ClientConn& conn);
};

}  // namespace stage_wall::gateway::grpc_client
