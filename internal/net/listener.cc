#include "internal/net/listener.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>

namespace stage_wall::net {
namespace {

// The failure of `step` with its errno (read before `fd` is closed).
Opened Failed(int fd, std::string_view step) {
  Opened failed{.fd = -1, .family = AF_UNSPEC, .step = step, .error = errno};
  if (fd >= 0) ::close(fd);
  return failed;
}

// Binds the socket `fd` of `family` to `addr` and listens; closes `fd` on failure.
Opened BindAndListen(int fd, int family, const sockaddr& addr, socklen_t len) {
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return Failed(fd, "setsockopt");
  }
  if (::bind(fd, &addr, len) != 0) return Failed(fd, "bind");
  if (::listen(fd, SOMAXCONN) != 0) return Failed(fd, "listen");
  return Opened{.fd = fd, .family = family, .step = {}, .error = 0};
}

Opened ListenOnIPv4(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  return ListenOn(reinterpret_cast<const sockaddr&>(addr), sizeof addr);
}

}  // namespace

Opened ListenEverywhere(uint16_t port) {
  // Without IPv6 in the kernel the socket cannot be made, and without dual-stack sockets it would
  // take IPv6 alone: IPv4 it is, then.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ListenOnIPv4(port);
  int off = 0;
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    ::close(fd);
    return ListenOnIPv4(port);
  }
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(port);
  Opened opened = BindAndListen(fd, AF_INET6, reinterpret_cast<const sockaddr&>(addr), sizeof addr);
  // IPv6 switched off for the address: the host has no IPv6 to offer.
  if (opened.error == EADDRNOTAVAIL || opened.error == EAFNOSUPPORT) return ListenOnIPv4(port);
  return opened;
}

Opened ListenOn(const sockaddr& addr, socklen_t len) {
  int fd = ::socket(addr.sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failed(fd, "socket");
  return BindAndListen(fd, addr.sa_family, addr, len);
}

uint16_t BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

}  // namespace stage_wall::net
