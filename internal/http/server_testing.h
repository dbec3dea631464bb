// Test access to an HTTP server's inside: the connections it has open, the bytes their unfinished
// headers hold, the faults it caught, and serving an already connected socket (the fuzz target's
// way in). Tests and fuzz targets only.
//
//   EXPECT_EQ(http::HttpServerPeer::open_connections(server), 2u);
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/http/server.h"

namespace stage_wall::http {

class HttpServerPeer {
 public:
  static std::size_t open_connections(const HttpServer& server);
  static std::size_t header_bytes_held(const HttpServer& server);
  // Exceptions caught while serving: each ended a connection or one event handler.
  static std::uint64_t faults(const HttpServer& server);
  // Serves an already connected stream socket (one end of a socket pair) like an accepted
  // connection, and takes ownership of `fd`. Safe from any thread.
  static void ServeConnection(HttpServer& server, int fd);
};

}  // namespace stage_wall::http
