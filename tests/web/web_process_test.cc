// The built service's optional web listener: off unless STAGE_WALL_WEB_ADDR is set, its routes
// when on, and a listener that cannot open leaving the rest of the service as it is.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/gateway/raw_http.h"
#include "tests/support/child.h"

namespace stage_wall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gateway::testing::RawConnection;
using gateway::testing::RawResponse;
using support::Child;

constexpr char kGrpcLine[] = "Serving gRPC on 0.0.0.0:8080";
constexpr char kGatewayLine[] = "Serving gRPC-Gateway on http://0.0.0.0:8090";
constexpr uint16_t kWebPort = 8070;

std::optional<RawResponse> Get(uint16_t port, std::string_view target) {
  RawConnection c(port);
  if (!c.ok()) return std::nullopt;
  if (!c.Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n")) {
    return std::nullopt;
  }
  return c.Read();
}

// Whether anything accepts connections on ::1 at `port`.
bool ListensOnV6Loopback(uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  addr.sin6_addr = in6addr_loopback;
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

// The gateway answers /ping once its port is open (its line comes just before that).
std::optional<RawResponse> PingGateway() {
  std::optional<RawResponse> ping;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !ping && std::chrono::steady_clock::now() < until;) {
    ping = Get(8090, "/ping");
    if (!ping) std::this_thread::sleep_for(50ms);
  }
  return ping;
}

class WebProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (uint16_t port : {uint16_t{8080}, uint16_t{8090}, kWebPort}) {
      if (!support::PortFree(port)) GTEST_SKIP() << "another process holds port " << port;
    }
    dir_ = fs::temp_directory_path() / ("web_process_test." + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The service with STAGE_WALL_WEB_ADDR set to `web_addr` (nullopt: unset).
  std::unique_ptr<Child> Start(std::optional<std::string> web_addr) {
    return std::make_unique<Child>(
        STAGE_WALL_BINARY, std::vector<std::string>{}, dir_,
        Child::Env{{"SCHEDULE_FILENAME", (dir_ / "schedule.json").string()},
                   {"STAGE_WALL_WEB_ADDR", std::move(web_addr)}});
  }

  fs::path dir_;
};

TEST_F(WebProcessTest, OffByDefault) {
  for (std::optional<std::string> unset :
       {std::optional<std::string>(), std::optional(std::string())}) {
    SCOPED_TRACE(unset ? "empty" : "unset");
    std::unique_ptr<Child> p = Start(unset);
    ASSERT_TRUE(p->WaitFor(std::string(kGatewayLine) + "\n")) << p->err();
    ASSERT_TRUE(PingGateway()) << p->err();
    EXPECT_FALSE(RawConnection(kWebPort).ok());
    EXPECT_FALSE(ListensOnV6Loopback(kWebPort));
    EXPECT_EQ(p->Messages(), (std::vector<std::string>{kGrpcLine, kGatewayLine}));
  }
}

TEST_F(WebProcessTest, ServesItsRoutesOnTheAddressGiven) {
  struct Case {
    std::string addr;
    std::string line;
    bool v6;
  };
  const Case cases[] = {
      {"127.0.0.1:8070", "Serving web on http://127.0.0.1:8070", false},
      {":8070", "Serving web on http://0.0.0.0:8070", false},
      {"[::1]:8070", "Serving web on http://[::1]:8070", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    std::unique_ptr<Child> p = Start(c.addr);
    ASSERT_TRUE(p->WaitFor(std::string(kGatewayLine) + "\n")) << p->err();
    EXPECT_EQ(p->Messages(), (std::vector<std::string>{kGrpcLine, c.line, kGatewayLine}));
    if (c.v6) {
      EXPECT_TRUE(ListensOnV6Loopback(kWebPort));
      EXPECT_FALSE(RawConnection(kWebPort).ok());  // not on IPv4
      continue;
    }
    std::optional<RawResponse> health = Get(kWebPort, "/healthz");
    ASSERT_TRUE(health) << p->err();
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "ok\n");
    EXPECT_EQ(health->Header("Cache-Control"), "no-store");
    // The gateway's routes are not the web listener's, and its replies stay as they are.
    std::optional<RawResponse> ping = Get(kWebPort, "/ping");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 404);
    std::optional<RawResponse> gateway_ping = PingGateway();
    ASSERT_TRUE(gateway_ping);
    EXPECT_EQ(gateway_ping->body, "{}");
    EXPECT_FALSE(gateway_ping->Header("Cache-Control"));
  }
}

TEST_F(WebProcessTest, ListenerThatCannotOpenIsReportedOnceAndTheServiceGoesOn) {
  int blocker = support::Hold(kWebPort);
  ASSERT_GE(blocker, 0);
  struct Case {
    std::string addr;
    std::string line_start;
  };
  const Case cases[] = {
      {":8070", "Web listener off: listen tcp :8070: bind: "},
      {":8090", "Web listener off: listen tcp :8090: port 8090 is one of the service's own ports"},
      {"127.0.0.1:8080", "Web listener off: listen tcp 127.0.0.1:8080: port 8080 is"},
      {"127.0.0.1", "Web listener off: listen tcp 127.0.0.1: address 127.0.0.1: missing port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    std::unique_ptr<Child> p = Start(c.addr);
    ASSERT_TRUE(p->WaitFor(std::string(kGatewayLine) + "\n")) << p->err();
    std::optional<RawResponse> ping = PingGateway();
    ASSERT_TRUE(ping) << p->err();
    EXPECT_EQ(ping->status, 200);
    EXPECT_TRUE(p->running());
    std::vector<std::string> m = p->Messages();
    ASSERT_EQ(m.size(), 3u) << p->err();
    EXPECT_EQ(m[0], kGrpcLine);
    EXPECT_TRUE(m[1].starts_with(c.line_start)) << m[1];
    EXPECT_EQ(m[2], kGatewayLine);
  }
  ::close(blocker);
}

}  // namespace
}  // namespace stage_wall
