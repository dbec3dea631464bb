// Test access to an HTTP server's inside.
#include "internal/http/server_testing.h"

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <mutex>

#include "internal/http/limits.h"

namespace stage_wall::http {

std::size_t HttpServerPeer::open_connections(const HttpServer& server) {
  std::lock_guard lock(server.sessions_mu_);
  return server.sessions_.size();
}

std::size_t HttpServerPeer::header_bytes_held(const HttpServer& server) {
  return server.limits_->header_budget.held();
}

std::uint64_t HttpServerPeer::faults(const HttpServer& server) { return server.limits_->faults(); }

void HttpServerPeer::ServeConnection(HttpServer& server, int fd) {
  boost::asio::ip::tcp::socket socket(server.NextLoop());
  boost::system::error_code ec;
  // Asio takes the protocol only as the address family; the descriptor is served as it is.
  socket.assign(boost::asio::ip::tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  server.Start(std::move(socket));
}

}  // namespace stage_wall::http
