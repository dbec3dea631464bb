// Listening TCP sockets, opened the one way both of the service's servers open theirs:
// SO_REUSEADDR, close-on-exec, the system's largest backlog.
//
//   net::Opened opened = net::ListenEverywhere(8080);
//   if (opened.fd < 0) return Fail(opened.step, opened.error);  // "bind", EADDRINUSE
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string_view>

namespace stage_wall::net {

// A listening socket, or the step at which opening one failed.
struct Opened {
  int fd = -1;             // owned by the caller; -1 on failure
  int family = AF_UNSPEC;  // AF_INET6 or AF_INET, on success
  std::string_view step;   // on failure: "socket", "setsockopt", "bind" or "listen"
  int error = 0;           // on failure: the errno of that step
};

// Port `port` (0: an ephemeral one) on every local address: one IPv6 socket that takes IPv4 too,
// or an IPv4 socket where the host has no usable IPv6.
Opened ListenEverywhere(uint16_t port);

// The one address `addr` of `len` bytes, IPv4 or IPv6.
Opened ListenOn(const sockaddr& addr, socklen_t len);

// The port `fd` is bound to, or 0.
uint16_t BoundPort(int fd);

}  // namespace stage_wall::net
