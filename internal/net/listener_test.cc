/*
 * Opens real listening sockets on ports the kernel picks and checks them from outside, by
 * connecting over loopback and by reading their options back. A test asks for port 0, learns the
 * actual port through BoundPort, and then uses that port for connections or for a second,
 * conflicting listener. Closing objects hold the listeners, so a port stays taken until its test
 * ends.
 */
#include "internal/net/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace stage_wall::net {
namespace {

// Whether a connection to `ip`:`port` is accepted.
bool Connects(const char* ip, uint16_t port) {
  sockaddr_storage addr{};
  socklen_t len;
  // A colon appears in every IPv6 text address, such as ::1, and in no dotted IPv4 one, so it
  // selects the address layout.
  if (std::string(ip).find(':') != std::string::npos) {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(addr);
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, ip, &a6.sin6_addr) != 1) return false;
    len = sizeof a6;
  } else {
    auto& a4 = reinterpret_cast<sockaddr_in&>(addr);
    a4.sin_family = AF_INET;
    a4.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip, &a4.sin_addr) != 1) return false;
    len = sizeof a4;
  }
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The kernel completes the handshake into the listen backlog, so this succeeds although no test
  // calls accept.
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  ::close(fd);
  return connected;
}

sockaddr_in Loopback4(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// Closes the socket it holds.
struct Closing {
  explicit Closing(int fd) : fd(fd) {}
  ~Closing() {
    // The -1 of a failed open is skipped, so a result checked with a non-fatal EXPECT can still be
    // held.
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

TEST(ListenEverywhereTest, TakesBothFamiliesWithTheServersSocketOptions) {
  Opened opened = ListenEverywhere(0);
  ASSERT_GE(opened.fd, 0) << opened.step << ": " << opened.error;
  Closing closing(opened.fd);
  const uint16_t port = BoundPort(opened.fd);
  ASSERT_NE(port, 0);

  int value = 0;
  socklen_t len = sizeof value;
  ASSERT_EQ(::getsockopt(opened.fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &len), 0);
  EXPECT_EQ(value, 1);
  ASSERT_EQ(::getsockopt(opened.fd, SOL_SOCKET, SO_REUSEADDR, &value, &len), 0);
  EXPECT_EQ(value, 1);
  EXPECT_TRUE(::fcntl(opened.fd, F_GETFD) & FD_CLOEXEC);

  EXPECT_TRUE(Connects("127.0.0.1", port));
  if (opened.family == AF_INET6) {
    // One socket for both: IPv4 arrives on it as mapped addresses.
    ASSERT_EQ(::getsockopt(opened.fd, IPPROTO_IPV6, IPV6_V6ONLY, &value, &len), 0);
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(Connects("::1", port));
  } else {
    EXPECT_EQ(opened.family, AF_INET);
  }
}

TEST(ListenFailureTest, NamesTheStepAndItsError) {
  Opened first = ListenEverywhere(0);
  ASSERT_GE(first.fd, 0) << first.step << ": " << first.error;
  Closing closing(first.fd);
  const uint16_t port = BoundPort(first.fd);

  // SO_REUSEADDR does not let two sockets listen on the same port and address. EADDRINUSE is not
  // among the errors that make ListenEverywhere fall back to IPv4, so it comes back unchanged.
  Opened everywhere = ListenEverywhere(port);
  EXPECT_EQ(everywhere.fd, -1);
  EXPECT_EQ(everywhere.step, "bind");
  EXPECT_EQ(everywhere.error, EADDRINUSE);

  const sockaddr_in loopback = Loopback4(port);
  Opened one = ListenOn(reinterpret_cast<const sockaddr&>(loopback), sizeof loopback);
  EXPECT_EQ(one.fd, -1);
  EXPECT_EQ(one.step, "bind");
  EXPECT_EQ(one.error, EADDRINUSE);

  // No socket can be made for this family, so the failure comes before the address bytes are
  // looked at and there is no descriptor to close.
  sockaddr unknown{};
  unknown.sa_family = AF_MAX;
  Opened no_family = ListenOn(unknown, sizeof unknown);
  EXPECT_EQ(no_family.fd, -1);
  EXPECT_EQ(no_family.step, "socket");
  EXPECT_EQ(no_family.error, EAFNOSUPPORT);
}

TEST(ListenOnTest, TakesTheOneAddressOnly) {
  const sockaddr_in first_address = Loopback4(0);
  Opened first = ListenOn(reinterpret_cast<const sockaddr&>(first_address), sizeof first_address);
  ASSERT_GE(first.fd, 0) << first.step << ": " << first.error;
  Closing closing_first(first.fd);
  EXPECT_EQ(first.family, AF_INET);
  EXPECT_TRUE(::fcntl(first.fd, F_GETFD) & FD_CLOEXEC);
  const uint16_t port = BoundPort(first.fd);
  EXPECT_TRUE(Connects("127.0.0.1", port));

  // Another loopback address keeps the port free for a listener of its own.
  sockaddr_in second_address = Loopback4(port);
  second_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
  Opened second =
      ListenOn(reinterpret_cast<const sockaddr&>(second_address), sizeof second_address);
  EXPECT_GE(second.fd, 0) << second.step << ": " << second.error;
  Closing closing_second(second.fd);
}

}  // namespace
}  // namespace stage_wall::net
