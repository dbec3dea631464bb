// The HTTP server's limits on its own, on an ephemeral loopback port with a handler that answers
// every request: the cap on open connections, the budget that unfinished request headers share,
// the deadline for a header (on a stepped clock), the faults it catches, and the log lines that
// report each once per burst.
#include "internal/http/limits.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/clock/clock_testing.h"
#include "internal/http/server.h"
#include "internal/http/server_testing.h"
#include "tests/gateway/raw_http.h"

namespace stage_wall::http {
namespace {

using namespace std::chrono_literals;
using gateway::testing::RawConnection;

constexpr char kPing[] = "GET /ping HTTP/1.1\r\nHost: limits.test\r\n\r\n";

// A request whose header has `size` bytes and does not end.
std::string Unfinished(std::size_t size) {
  std::string head = "GET /ping HTTP/1.1\r\nHost: limits.test\r\nX-Pad: ";
  return head + std::string(size - head.size(), 'p');
}

TEST(HeaderBudgetTest, LargeRequestsLeaveTheReserve) {
  constexpr std::size_t kTotal = 800 << 10, kReserve = kTotal / 8;
  constexpr std::size_t kSmall = HeaderBudget::kSmallRequest;
  struct Case {
    const char* name;
    std::size_t used;        // taken before
    std::size_t more, held;  // the request's growth and what it then holds
    bool taken;
  };
  const Case cases[] = {
      {"small request, empty budget", 0, 512, 512, true},
      {"small request up to the whole budget", kTotal - 512, 512, 512, true},
      {"small request over the whole budget", kTotal - 511, 512, 512, false},
      {"small request into the reserve", kTotal - kReserve, kSmall, kSmall, true},
      {"large request up to the reserve", kTotal - kReserve - kSmall, kSmall, 2 * kSmall, true},
      {"large request into the reserve", kTotal - kReserve - kSmall + 1, kSmall, 2 * kSmall, false},
      {"large request with the budget over-drawn", kTotal + 1, 1, 2 * kSmall, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderBudget budget(kTotal);
    budget.Take(c.used);
    EXPECT_EQ(budget.TryTake(c.more, c.held), c.taken);
    EXPECT_EQ(budget.held(), c.used + (c.taken ? c.more : 0));
  }
}

TEST(HeaderBudgetTest, ChargeGivesEverythingBackAtTheEnd) {
  HeaderBudget budget(100 << 10);
  {
    HeaderCharge charge(budget);
    EXPECT_TRUE(charge.GrowTo(4 << 10));
    EXPECT_TRUE(charge.GrowTo(2 << 10));  // a share never shrinks by growing
    EXPECT_EQ(budget.held(), 4u << 10);
    EXPECT_FALSE(charge.GrowTo(200 << 10));
    EXPECT_EQ(budget.held(), 4u << 10);
    charge.Set(9 << 10);
    EXPECT_EQ(budget.held(), 9u << 10);
  }
  EXPECT_EQ(budget.held(), 0u);
}

// Answers "ok", but throws for /throw, and for /watch lets the disconnect watch throw once the
// client is gone.
class Ok final : public http::HttpHandler {
 public:
  boost::asio::awaitable<void> ServeHTTP(http::HttpExchange& exchange) override {
    if (exchange.request().target == "/throw") throw std::runtime_error("handler \"fault\"\n");
    if (exchange.request().target == "/watch") {
      boost::asio::steady_timer gone(co_await boost::asio::this_coro::executor, 30s);
      exchange.WatchDisconnect([&gone] {
        gone.cancel();
        throw std::runtime_error("watcher fault");
      });
      boost::system::error_code ec;
      co_await gone.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      co_return;
    }
    co_await exchange.DiscardBody();
    http::HttpResponse reply;
    reply.body = "ok";
    (void)co_await exchange.Write(std::move(reply));
  }
};

class HttpLimitsTest : public ::testing::Test {
 protected:
  void Start(http::HttpServerOptions options) {
    server_ = std::make_unique<http::HttpServer>("127.0.0.1:0", handler_, options);
    ASSERT_TRUE(server_->Listen().ok());
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    if (serve_.joinable()) serve_.join();
  }

  // A connection on which a ping has been answered, so the server counts it.
  std::unique_ptr<RawConnection> Served() {
    auto c = std::make_unique<RawConnection>(server_->port());
    c->Send(kPing);
    auto r = c->Read();
    EXPECT_TRUE(r && r->status == 200);
    return c;
  }

  // With a single loop: a request served on a fresh connection comes after everything the loop
  // had to do before it, bytes that arrived earlier on other connections and timers that fell due.
  void Settle() { Served(); }

  // True while the server keeps `c` open: nothing to read and no end of stream.
  static bool Open(const RawConnection& c) {
    char byte;
    return ::recv(c.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

  // Waits up to 10 s for `done`, which reads the server's own figures.
  static bool Eventually(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
      if (done()) return true;
    }
    return done();
  }

  static std::size_t Count(const std::string& log, std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  clock::FakeClock clock_;  // before the server, whose timers it holds
  Ok handler_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread serve_;
};

TEST_F(HttpLimitsTest, ConnectionsOverTheCapAreClosed) {
  Start({.idle_timeout = 10s, .max_connections = 2, .threads = 2});
  ::testing::internal::CaptureStderr();
  auto first = Served(), second = Served();

  // Accepted in turn, and closed at once without a reply.
  for (int i = 0; i < 2; ++i) {
    RawConnection over(server_->port());
    ASSERT_TRUE(over.ok());
    over.Send(kPing);
    EXPECT_FALSE(over.Read(false, 10s));
  }
  // The ones within the cap are still served.
  ASSERT_TRUE(first->Send(kPing));
  EXPECT_EQ(first->Read()->status, 200);

  second.reset();
  ASSERT_TRUE(Eventually([&] { return HttpServerPeer::open_connections(*server_) < 2; }));
  auto third = Served();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(log,
                  "ERROR: HTTP server 127.0.0.1:0: 2 connections open, the most allowed; closing "
                  "new connections\n"),
            1u)
      << log;
}

TEST_F(HttpLimitsTest, UnfinishedHeadersShareTheBudget) {
  Start({.idle_timeout = 10s, .header_budget = 512 << 10, .threads = 2});
  ::testing::internal::CaptureStderr();

  // One large unfinished header is held...
  RawConnection holder(server_->port());
  ASSERT_TRUE(holder.Send(Unfinished(200 << 10)));
  ASSERT_TRUE(
      Eventually([&] { return HttpServerPeer::header_bytes_held(*server_) >= (200u << 10); }));

  // ...and each that would take more than the budget leaves is refused with 503, even while
  // the first keeps its share.
  for (int i = 0; i < 2; ++i) {
    RawConnection greedy(server_->port());
    greedy.Send(Unfinished(300 << 10));
    auto refused = greedy.Read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->Header("Connection").value_or(""), "close");
    EXPECT_TRUE(greedy.WaitClosed(10s));
  }
  // Ordinary requests go through meanwhile.
  Served();

  // Once the held header is complete its share is free again.
  ASSERT_TRUE(holder.Send("\r\n\r\n"));
  EXPECT_EQ(holder.Read()->status, 200);
  ASSERT_TRUE(
      Eventually([&] { return HttpServerPeer::header_bytes_held(*server_) < (64u << 10); }));
  RawConnection large(server_->port());
  large.Send(Unfinished(300 << 10) + "\r\n\r\n");
  EXPECT_EQ(large.Read()->status, 200);

  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(log,
                  "ERROR: HTTP server 127.0.0.1:0: unfinished request headers fill the budget of "
                  "524288 bytes; answering 503 to requests that need more\n"),
            1u)
      << log;
}

TEST_F(HttpLimitsTest, HeadersMustArriveInTime) {
  Start({.idle_timeout = 30s, .header_timeout = 300ms, .threads = 1, .clock = &clock_});
  ::testing::internal::CaptureStderr();

  // On a kept-alive connection the deadline runs from the next request's first byte.
  auto kept = Served();
  clock_.Advance(600ms);
  ASSERT_TRUE(kept->Send(kPing));
  auto r = kept->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // Half a header, and a header trickling in, are cut off at the deadline without a reply; so
  // is a new connection that sends nothing.
  RawConnection half(server_->port()), trickle(server_->port()), silent(server_->port());
  half.Send("GET /ping HTTP/1.1\r\nHost: lim");
  trickle.Send("GET /ping HTTP/1.1\r\n");
  Settle();
  clock_.Advance(200ms);
  trickle.Send("X-Slow: s");
  Settle();
  clock_.Advance(99ms);
  Settle();
  EXPECT_TRUE(Open(half));
  EXPECT_TRUE(Open(trickle));
  EXPECT_TRUE(Open(silent));
  clock_.Advance(1ms);
  EXPECT_TRUE(half.WaitClosed(5s));
  EXPECT_TRUE(trickle.WaitClosed(5s));
  EXPECT_TRUE(silent.WaitClosed(5s));
  // A quiet second ends the burst.
  Settle();
  clock_.Advance(1s);
  Settle();

  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(log,
                  "ERROR: HTTP server 127.0.0.1:0: a request header took longer than 300ms; "
                  "closing connections that take as long\n"),
            1u)
      << log;
  EXPECT_EQ(Count(log,
                  "ERROR: HTTP server 127.0.0.1:0: 2 connections closed at the header deadline "
                  "over 1 s\n"),
            1u)
      << log;
}

TEST_F(HttpLimitsTest, FaultsAreLoggedAndCounted) {
  Start({.idle_timeout = 10s, .threads = 2});
  ::testing::internal::CaptureStderr();

  // A handler that throws ends its own connection, without a reply; others are served on.
  for (int i = 0; i < 2; ++i) {
    RawConnection thrown(server_->port());
    thrown.Send("GET /throw HTTP/1.1\r\nHost: limits.test\r\n\r\n");
    EXPECT_FALSE(thrown.Read(false, 10s));
  }
  ASSERT_TRUE(Eventually([&] { return HttpServerPeer::faults(*server_) == 2; }));
  Served();

  // A callback that throws outside any session's coroutine leaves its loop running.
  RawConnection(server_->port()).Send("GET /watch HTTP/1.1\r\nHost: limits.test\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return HttpServerPeer::faults(*server_) == 3; }));
  for (int i = 0; i < 2; ++i) Served();  // one on each loop

  const std::string log = ::testing::internal::GetCapturedStderr();
  // The first of a burst is logged, quoted; the rest are counted.
  EXPECT_EQ(Count(log,
                  "ERROR: HTTP server 127.0.0.1:0: a fault ended a connection: "
                  "\"handler \\\"fault\\\"\\n\"\n"),
            1u)
      << log;
}

}  // namespace
}  // namespace stage_wall::http
