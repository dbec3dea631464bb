// The built service (the variant that fetches its sheet from a local address) on its real ports:
// its HTTP/JSON gateway on 8090, under a crowd that hoards request headers, and what happens when
// 8090 is taken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/gateway/raw_http.h"
#include "tests/support/child.h"
#include "tests/support/fixtures.h"

namespace stage_wall::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::Child;

constexpr char kGatewayLine[] = "Serving gRPC-Gateway on http://0.0.0.0:8090";

// The service with SCHEDULE_FILENAME set to `schedule`, started in `cwd`.
Child StartService(const fs::path& cwd, const fs::path& schedule) {
  return Child(STAGE_WALL_BINARY, {}, cwd, {{"SCHEDULE_FILENAME", schedule.string()}});
}

class GatewayProcessTest : public support::ScratchDirTest {
 protected:
  void SetUp() override {
    for (uint16_t port : {8080, 8090}) {
      if (!support::PortFree(port)) GTEST_SKIP() << "another process holds port " << port;
    }
    ScratchDirTest::SetUp();
  }
};

TEST_F(GatewayProcessTest, ServesPingAndScheduleOn8090) {
  std::ofstream(dir_ / "schedule.json")
      << R"([{"date":"2025-03-08T00:00:00Z","performances":[{"time_collection":"10:00",)"
         R"("time_start":"11:00","place":"ДК","name":"Концерт","numbers":[{"name":"Калинка"}],)"
         R"("costumes":"красные\nсапоги"}]}])";
  Child p = StartService(dir_, dir_ / "schedule.json");
  ASSERT_TRUE(p.WaitFor(std::string(kGatewayLine) + "\n")) << p.err();

  // The gateway line comes just before the port opens.
  std::optional<testing::RawResponse> ping;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !ping && std::chrono::steady_clock::now() < until;) {
    testing::RawConnection c(8090);
    if (c.ok() && c.Send("GET /ping HTTP/1.1\r\nHost: localhost:8090\r\n\r\n")) ping = c.Read();
    if (!ping) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(ping) << p.ErrSettled();
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->body, "{}");
  EXPECT_EQ(ping->Header("Grpc-Metadata-Content-Type").value_or(""), "application/grpc");

  testing::RawConnection c(8090);
  ASSERT_TRUE(c.Send("GET /schedule HTTP/1.1\r\nHost: localhost:8090\r\n\r\n"));
  auto schedule = c.Read();
  ASSERT_TRUE(schedule);
  EXPECT_EQ(schedule->status, 200);
  EXPECT_EQ(schedule->body,
            R"({"days":[{"date":"2025-03-08 00:00:00 +0000 UTC","performances":[{)"
            R"("timeCollection":"10:00","timeStart":"11:00","place":"ДК","name":"Концерт",)"
            R"("numbers":[{"name":"Калинка"}],"costumes":"красные\nсапоги"}]}]})");

  // A missing file is the store's message, as a JSON error body.
  fs::remove(dir_ / "schedule.json");
  ASSERT_TRUE(c.Send("GET /schedule HTTP/1.1\r\nHost: localhost:8090\r\n\r\n"));
  auto missing = c.Read();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 500);
  EXPECT_EQ(missing->body, R"({"code":13,"message":"story file )" +
                               (dir_ / "schedule.json").string() + R"( not found","details":[]})");
}

// Sends `request` on a connection of its own and reads the reply.
std::optional<testing::RawResponse> Exchange(const std::string& request) {
  testing::RawConnection c(8090);
  if (!c.ok() || !c.Send(request)) return std::nullopt;
  return c.Read();
}

// Waits until the gateway answers GET /ping.
bool WaitServing() {
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    if (Exchange("GET /ping HTTP/1.1\r\nHost: localhost:8090\r\n\r\n")) return true;
  }
  return false;
}

// Requests that only carry much: every header the gateway passes on reaches the call, and the
// reply is the normal one.
TEST_F(GatewayProcessTest, LargeButHarmlessRequestsAreServed) {
  std::ofstream(dir_ / "schedule.json") << "[]";
  Child p = StartService(dir_, dir_ / "schedule.json");
  ASSERT_TRUE(p.WaitFor(std::string(kGatewayLine) + "\n")) << p.err();
  ASSERT_TRUE(WaitServing()) << p.err();

  std::string cookie = "Cookie: ";
  for (int i = 0; cookie.size() < 9000; ++i) cookie += "c" + std::to_string(i) + "=0123456789; ";
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "Grpc-Metadata-K" + std::to_string(i) + ": v\r\n";
  // Short passed-on headers up to nearly the gateway's 1 MiB limit: gRPC counts 32 more bytes for
  // each of them.
  std::string filled;
  for (int i = 0; filled.size() < (1 << 20) - 1024; ++i) {
    filled += "Grpc-Metadata-" + std::to_string(i) + ": v\r\n";
  }
  const struct {
    const char* name;
    std::string headers;
  } cases[] = {
      {"9 KB Cookie", cookie + "\r\n"},
      {"100 Grpc-Metadata headers", hundred},
      {"12 KB User-Agent", "User-Agent: " + std::string(12000, 'u') + "\r\n"},
      {"1 MiB of short passed-on headers", filled},
  };
  for (const auto& c : cases) {
    for (const auto& [path, body] : {std::pair{"/ping", "{}"}, {"/schedule", R"({"days":[]})"}}) {
      SCOPED_TRACE(std::string(c.name) + " " + path);
      auto r = Exchange(std::string("GET ") + path + " HTTP/1.1\r\nHost: localhost:8090\r\n" +
                        c.headers + "\r\n");
      ASSERT_TRUE(r) << p.ErrSettled();
      EXPECT_EQ(r->status, 200) << r->body;
      EXPECT_EQ(r->body, body);
    }
  }
}

// What once ended the process, and what once filled its log: both servers answer afterwards, and
// the line about a 70 KB request target quotes only its beginning.
TEST_F(GatewayProcessTest, HostileRequestsEndNothing) {
  std::ofstream(dir_ / "schedule.json") << "[]";
  Child p = StartService(dir_, dir_ / "schedule.json");
  ASSERT_TRUE(p.WaitFor(std::string(kGatewayLine) + "\n")) << p.err();
  ASSERT_TRUE(WaitServing()) << p.err();

  const std::string big(70 << 10, 'a');
  for (const std::string& header : {"X-" + big + ": v", "X-Big: " + big}) {
    auto r = Exchange("GET /ping HTTP/1.1\r\nHost: localhost:8090\r\n" + header + "\r\n\r\n");
    ASSERT_TRUE(r) << p.ErrSettled();
    EXPECT_EQ(r->status, 200);
  }

  auto r = Exchange("GET /" + big + " HTTP/1.1\r\nHost: localhost:8090\r\n\r\n");
  ASSERT_TRUE(r) << p.ErrSettled();
  EXPECT_EQ(r->status, 404);
  ASSERT_TRUE(p.WaitFor("(71681 bytes in all)")) << p.err().size();
  for (const std::string& line : p.Lines()) EXPECT_LT(line.size(), 1024u) << line.substr(0, 200);

  auto ping = Exchange("GET /schedule HTTP/1.1\r\nHost: localhost:8090\r\n\r\n");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  EXPECT_TRUE(p.running());
}

// Connections that each send the same request header, which never ends, as fast as the server
// reads it, and what the server answers them.
class Hoard {
 public:
  Hoard(int count, std::string header) : header_(std::move(header)) {
    for (int i = 0; i < count; ++i) {
      auto c = std::make_unique<testing::RawConnection>(8090);
      if (c->fd() >= 0) ::fcntl(c->fd(), F_SETFL, ::fcntl(c->fd(), F_GETFL) | O_NONBLOCK);
      hoarders_.push_back({std::move(c)});
    }
  }

  // Sends and reads until every connection has sent all or been answered, or `until`.
  void Send(std::chrono::steady_clock::time_point until) {
    Pump(until, [&] {
      for (const Hoarder& h : hoarders_) {
        if (!h.answered && h.sent < header_.size()) return false;
      }
      return true;
    });
  }
  // Reads until `n` connections have been answered 503, or `until`.
  void AwaitRefused(int n, std::chrono::steady_clock::time_point until) {
    Pump(until, [&] { return refused_ >= n; });
  }

  int refused() const { return refused_; }
  int other() const { return other_; }
  // One connection that sent all and got no answer, or null.
  testing::RawConnection* Held() {
    for (Hoarder& h : hoarders_) {
      if (!h.answered && h.sent == header_.size()) return h.connection.get();
    }
    return nullptr;
  }

 private:
  struct Hoarder {
    std::unique_ptr<testing::RawConnection> connection;
    std::size_t sent = 0;
    bool answered = false;
  };

  void Pump(std::chrono::steady_clock::time_point until, const std::function<bool()>& done) {
    while (!done() && std::chrono::steady_clock::now() < until) {
      std::vector<pollfd> polls;
      std::vector<Hoarder*> which;
      for (Hoarder& h : hoarders_) {
        if (h.answered || h.connection->fd() < 0) continue;
        const short out = h.sent < header_.size() ? POLLOUT : 0;
        polls.push_back({h.connection->fd(), static_cast<short>(POLLIN | out), 0});
        which.push_back(&h);
      }
      if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
      for (std::size_t k = 0; k < polls.size(); ++k) {
        Hoarder& h = *which[k];
        if (polls[k].revents & (POLLIN | POLLHUP | POLLERR)) {
          char reply[64] = {};
          const ssize_t n = ::recv(polls[k].fd, reply, sizeof reply - 1, 0);
          if (n < 0 && errno == EAGAIN) continue;
          h.answered = true;
          ++(std::string_view(reply).starts_with("HTTP/1.1 503 ") ? refused_ : other_);
        } else if (polls[k].revents & POLLOUT) {
          const ssize_t n =
              ::send(polls[k].fd, header_.data() + h.sent, header_.size() - h.sent, MSG_NOSIGNAL);
          if (n > 0) h.sent += static_cast<std::size_t>(n);
        }
      }
    }
  }

  const std::string header_;
  std::vector<Hoarder> hoarders_;
  int refused_ = 0, other_ = 0;
};

// 300 connections each holding 1 MB of a header that never ends: those over the shared budget
// are answered 503, the others stay held, pings are answered meanwhile, and the refusals are
// logged once for the burst.
TEST_F(GatewayProcessTest, HoardedHeadersLeavePingServed) {
  std::ofstream(dir_ / "schedule.json") << "[]";
  Child p = StartService(dir_, dir_ / "schedule.json");
  ASSERT_TRUE(p.WaitFor(std::string(kGatewayLine) + "\n")) << p.err();
  ASSERT_TRUE(WaitServing()) << p.err();

  const std::string head = "GET /ping HTTP/1.1\r\nHost: localhost:8090\r\nX-Hoard: ";
  Hoard hoard(300, head + std::string(1000000 - head.size(), 'h'));
  hoard.Send(std::chrono::steady_clock::now() + 60s);

  auto ping = Exchange("GET /ping HTTP/1.1\r\nHost: localhost:8090\r\n\r\n");
  ASSERT_TRUE(ping) << p.ErrSettled();
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->body, "{}");

  // The burst ends a quiet second after its last refusal, with one line that counts them.
  const std::string begin =
      "ERROR: HTTP server :8090: unfinished request headers fill the budget of 67108864 bytes; "
      "answering 503 to requests that need more\n";
  const std::string counted = " requests answered 503 at the header budget over ";
  ASSERT_TRUE(p.WaitFor(counted, 60s)) << p.err();
  const std::string& err = p.err();
  const std::size_t at = err.find(counted);
  const std::size_t from = err.rfind(' ', at - 1) + 1;
  const int refused = std::stoi(err.substr(from, at - from));
  EXPECT_EQ(p.Count(begin), 1u) << err;
  EXPECT_EQ(p.Count(counted), 1u) << err;

  hoard.AwaitRefused(refused, std::chrono::steady_clock::now() + 30s);
  EXPECT_EQ(hoard.refused(), refused);
  EXPECT_EQ(hoard.other(), 0);
  EXPECT_GT(refused, 200);  // 64 MiB hold about 56 of the 300
  // The rest are held, and served once their header ends.
  testing::RawConnection* held = hoard.Held();
  ASSERT_NE(held, nullptr);
  ::fcntl(held->fd(), F_SETFL, ::fcntl(held->fd(), F_GETFL) & ~O_NONBLOCK);
  ASSERT_TRUE(held->Send("\r\n\r\n"));
  auto served = held->Read();
  ASSERT_TRUE(served) << p.ErrSettled();
  EXPECT_EQ(served->status, 200);
  EXPECT_TRUE(p.running());
}

TEST_F(GatewayProcessTest, Taken8090EndsTheProcessAfterThreeLines) {
  int holder = support::Hold(8090);
  ASSERT_GE(holder, 0);
  Child p = StartService(dir_, dir_ / "schedule.json");
  int status = p.Wait();
  ::close(holder);
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << p.err();
  EXPECT_EQ(WEXITSTATUS(status), 1);

  std::vector<std::string> lines = p.Lines();
  std::vector<std::string> texts = p.Messages();
  ASSERT_EQ(texts.size(), 3u) << p.err();
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_NE(texts[i], lines[i]) << "no log prefix";
  EXPECT_EQ(texts[0], "Serving gRPC on 0.0.0.0:8080");
  EXPECT_EQ(texts[1], kGatewayLine);
  EXPECT_NE(texts[2].find("address already in use"), std::string::npos) << texts[2];
}

}  // namespace
}  // namespace stage_wall::gateway
