// The built service (the variant that fetches its sheet from a local address) on its real ports:
// its HTTP/JSON gateway on 8090, and what happens when 8090 is taken.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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
  ASSERT_TRUE(ping) << p.err();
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
      ASSERT_TRUE(r) << p.err();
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
    ASSERT_TRUE(r) << p.err();
    EXPECT_EQ(r->status, 200);
  }

  auto r = Exchange("GET /" + big + " HTTP/1.1\r\nHost: localhost:8090\r\n\r\n");
  ASSERT_TRUE(r) << p.err();
  EXPECT_EQ(r->status, 404);
  ASSERT_TRUE(p.WaitFor("(71681 bytes in all)")) << p.err().size();
  for (const std::string& line : p.Lines()) EXPECT_LT(line.size(), 1024u) << line.substr(0, 200);

  auto ping = Exchange("GET /schedule HTTP/1.1\r\nHost: localhost:8090\r\n\r\n");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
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
