/*
 * Checks routing and listener start-up over real sockets. The fixture fills a router, starts it on
 * a free loopback port and sends raw requests, so status, body and headers are judged as a client
 * sees them. The start-up test depends on its order: it opens a listener, tries the same port
 * while it is held, closes the listener, and then passes the freed port as a reserved one.
 */
#include "internal/web/web.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/gateway/raw_http.h"

namespace stage_wall::web {
namespace {

using boost::asio::awaitable;
using gateway::testing::RawConnection;
using gateway::testing::RawResponse;
using http::HttpExchange;

// Opens a new connection for each request and asks the server to close it afterwards; nullopt also
// covers a failed connect or send. Read is told about HEAD because such a reply has no body to
// wait for.
std::optional<RawResponse> Fetch(int port, std::string_view method, std::string_view target) {
  RawConnection c(port);
  if (!c.ok()) return std::nullopt;
  std::string request = std::string(method) + " " + std::string(target) +
                        " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (!c.Send(request)) return std::nullopt;
  return c.Read(method == "HEAD");
}

class RouterTest : public testing::Test {
 protected:
  void SetUp() override {
    AddHealthRoutes(*router_);
    // POST is registered before GET, and the DELETE case expects Allow in that order, "POST, GET,
    // HEAD"; the second GET takes the place of the first.
    router_->Handle("POST", "/custom", [](HttpExchange& exchange) -> awaitable<void> {
      std::string body;
      co_await exchange.ReadBody([&](std::string_view piece) { body.append(piece); });
      co_await Reply(exchange, 201, "text/plain", "posted:" + body);
    });
    router_->Handle("GET", "/custom", [](HttpExchange& exchange) -> awaitable<void> {
      co_await Reply(exchange, 200, "text/plain", "first");
    });
    router_->Handle("GET", "/custom", [](HttpExchange& exchange) -> awaitable<void> {
      co_await Reply(exchange, 200, "text/plain", "replaced");
    });
    router_->Handle("GET", "/silent", [](HttpExchange&) -> awaitable<void> { co_return; });
    absl::StatusOr<std::unique_ptr<RunningServer>> started = Start("127.0.0.1:0", *router_);
    ASSERT_TRUE(started.ok()) << started.status();
    listener_ = *std::move(started);
  }

  // Declared before the listener, so it is destroyed after it: the server may call into the router
  // until it has shut down.
  std::unique_ptr<Router> router_ = NewRouter();
  std::unique_ptr<RunningServer> listener_;
};

TEST_F(RouterTest, RoutesByMethodAndExactPathEveryReplyNoStore) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* allow;  // nullptr: no Allow header
  };
  const Case cases[] = {
      {"GET", "/healthz", 200, "ok\n", nullptr},
      {"GET", "/healthz?probe=1", 200, "ok\n", nullptr},
      {"HEAD", "/healthz", 200, "", nullptr},
      {"POST", "/healthz", 405, "method not allowed\n", "GET, HEAD"},
      {"get", "/healthz", 405, "method not allowed\n", "GET, HEAD"},
      {"GET", "/healthz/", 404, "not found\n", nullptr},
      {"GET", "/Healthz", 404, "not found\n", nullptr},
      {"GET", "/nope", 404, "not found\n", nullptr},
      {"GET", "/custom", 200, "replaced", nullptr},
      {"POST", "/custom", 201, "posted:", nullptr},
      {"DELETE", "/custom", 405, "method not allowed\n", "POST, GET, HEAD"},
      {"GET", "/silent", 500, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    std::optional<RawResponse> r = Fetch(listener_->port(), c.method, c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    // Comparing the whole list proves that the header is there exactly once, on the 404, 405 and
    // 500 replies too.
    EXPECT_EQ(r->All("Cache-Control"), std::vector<std::string>{"no-store"});
    if (c.allow) {
      EXPECT_EQ(r->Header("Allow"), c.allow);
    } else {
      EXPECT_FALSE(r->Header("Allow"));
    }
  }
}

TEST_F(RouterTest, HandlerReadsTheRequestBody) {
  RawConnection c(listener_->port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("POST /custom HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
  std::optional<RawResponse> r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "posted:hello");
}

TEST(StartTest, ShowsTheBoundAddressAndRefusesReservedOrTakenPorts) {
  std::unique_ptr<Router> router = NewRouter();
  AddHealthRoutes(*router);

  absl::StatusOr<std::unique_ptr<RunningServer>> every = Start(":0", *router);
  ASSERT_TRUE(every.ok()) << every.status();
  EXPECT_EQ((*every)->url(), "http://0.0.0.0:" + std::to_string((*every)->port()));
  std::optional<RawResponse> r = Fetch((*every)->port(), "GET", "/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  absl::StatusOr<std::unique_ptr<RunningServer>> taken =
      Start("127.0.0.1:" + std::to_string((*every)->port()), *router);
  EXPECT_FALSE(taken.ok());

  // Copied now, since the listener is gone after the reset.
  const int port = (*every)->port();
  every->reset();  // closed: the port is free again
  const std::string refused[] = {
      "127.0.0.1:" + std::to_string(port),  // reserved below
      ":" + std::to_string(port),
      "[::1]:" + std::to_string(port),
      "127.0.0.1",  // no port
      "localhost:x",
  };
  // The first three are refused for the reserved port, in three host forms, although nothing of
  // this test holds it now; the last two give no number to compare, so Listen has to refuse them.
  for (const std::string& address : refused) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(Start(address, *router, {8090, port}).ok());
  }

  absl::StatusOr<std::unique_ptr<RunningServer>> v6 = Start("[::1]:0", *router, {8090});
  // A machine without IPv6 cannot open this address, so the URL is checked only when it opened.
  if (v6.ok()) {
    EXPECT_EQ((*v6)->url(), "http://[::1]:" + std::to_string((*v6)->port()));
  }
}

}  // namespace
}  // namespace stage_wall::web
