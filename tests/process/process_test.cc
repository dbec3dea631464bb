// Runs the built service (the variant that fetches its sheet from a local address) on its real
// ports and watches what it writes to standard error.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "proto/main.grpc.pb.h"
#include "tests/support/child.h"
#include "tests/support/fixtures.h"

namespace stage_wall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using support::Child;
using support::Hold;
using support::LogMessage;

// The binary in `cwd` with `args`, SCHEDULE_FILENAME removed from the environment.
class Process : public Child {
 public:
  Process(const fs::path& cwd, const std::vector<std::string>& args)
      : Child(STAGE_WALL_BINARY, args, cwd, {{"SCHEDULE_FILENAME", std::nullopt}}) {}
};

using ProcessTest = support::ScratchDirTest;

TEST_F(ProcessTest, TakenPortIsTheOnlyEffect) {
  // Held by this test, so that it stays taken while the binary starts.
  int blocker = Hold(8080);
  if (blocker < 0) GTEST_SKIP() << "port 8080 is in use by another process";

  Process p(dir_, {});
  int status = p.Wait();
  ::close(blocker);

  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::vector<std::string> lines = p.Lines();
  ASSERT_EQ(lines.size(), 1u) << p.err();
  std::optional<std::string> m = LogMessage(lines[0]);
  ASSERT_TRUE(m) << lines[0];
  EXPECT_TRUE(m->starts_with("Failed to listen: ")) << lines[0];
  EXPECT_GT(m->size(), std::string("Failed to listen: ").size());
  EXPECT_TRUE(fs::is_empty(dir_));  // no data directory
}

TEST_F(ProcessTest, ServesGrpcUntilKilled) {
  for (uint16_t port : {8080, 8090}) {
    if (!support::PortFree(port))
      GTEST_SKIP() << "port " << port << " is in use by another process";
  }
  Process p(dir_, {"--ignored", "argument"});
  // Both servers' lines, the gateway's last: every line counted below has arrived.
  ASSERT_TRUE(p.WaitFor("Serving gRPC-Gateway on http://0.0.0.0:8090\n")) << p.err();
  EXPECT_EQ(p.Messages(), (std::vector<std::string>{"Serving gRPC on 0.0.0.0:8080",
                                                    "Serving gRPC-Gateway on http://0.0.0.0:8090"}))
      << p.err();
  for (const std::string& line : p.Lines()) EXPECT_TRUE(LogMessage(line)) << line;
  EXPECT_TRUE(fs::is_directory(dir_ / "data"));

  auto stub = gulls::stage_wall::stageWall::NewStub(
      grpc::CreateChannel("127.0.0.1:8080", grpc::InsecureChannelCredentials()));
  auto call = [&](auto method, auto request, auto& response) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    return ((*stub).*method)(&context, request, &response);
  };

  gulls::stage_wall::PingRsp pong;
  EXPECT_TRUE(
      call(&gulls::stage_wall::stageWall::Stub::Ping, gulls::stage_wall::PingReq(), pong).ok());

  gulls::stage_wall::GetDaysRsp days;
  grpc::Status missing =
      call(&gulls::stage_wall::stageWall::Stub::GetDays, gulls::stage_wall::GetDaysReq(), days);
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(missing.error_message(), "story file data/schedule.json not found");

  std::ofstream(dir_ / "data" / "schedule.json")
      << R"([{"date":"0001-01-01T00:00:00Z","performances":[{"name":"Концерт"}]}])";
  grpc::Status read =
      call(&gulls::stage_wall::stageWall::Stub::GetDays, gulls::stage_wall::GetDaysReq(), days);
  ASSERT_TRUE(read.ok()) << read.error_message();
  ASSERT_EQ(days.days_size(), 1);
  EXPECT_EQ(days.days(0).date(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(days.days(0).performances(0).name(), "Концерт");
  ASSERT_TRUE(p.WaitFor("load story from: data/schedule.json\n")) << p.err();

  // A termination signal ends it at once, with no line of its own.
  size_t lines_before = p.Lines().size();
  ::kill(p.pid(), SIGTERM);
  int status = p.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(p.Lines().size(), lines_before) << p.err();
}

}  // namespace
}  // namespace stage_wall
