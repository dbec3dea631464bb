// Runs the built service (the variant that fetches its sheet from a local address) on its real
// ports and watches what it writes to standard error.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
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
using support::WithoutImportFailures;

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

// --help and --version as the first argument print to standard output and exit 0 before anything
// opens: no port (8080 and 8090 are held here, so a start would fail and say so), no data folder,
// no log line.
TEST_F(ProcessTest, HelpAndVersionOpenNothing) {
  const int held[] = {Hold(8080), Hold(8090)};
  const fs::path out_dir = support::MakeScratchDir();
  ASSERT_FALSE(out_dir.empty());
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> printed;  // what standard output holds, in this order
  };
  const std::vector<std::string> help = {"Usage: stage_wall [--help | --version]\n",
                                         "\n  SCHEDULE_FILENAME ",
                                         "\n  STAGE_WALL_SHEET_URL ",
                                         "\n  STAGE_WALL_WEB_ADDR ",
                                         "\n  STAGE_WALL_ADMIN_ADDR ",
                                         "\n  --help ",
                                         "\n  --version "};
  const std::string version = std::string("stage_wall ") + STAGE_WALL_VERSION + "\n";
  const Case cases[] = {
      {{"--help"}, help},
      {{"--version"}, {version}},
      {{"--help", "--ignored"}, help},
      {{"--version", "--help"}, {version}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    // The child inherits this process's standard output: a file for the time of the start.
    const fs::path out_path = out_dir / "stdout";
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    ::dup2(out, STDOUT_FILENO);
    Process p(dir_, c.args);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(out);

    int status = p.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status << p.err();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(p.err(), "");
    EXPECT_TRUE(fs::is_empty(dir_));
    std::stringstream printed;
    printed << std::ifstream(out_path).rdbuf();
    const std::string text = printed.str();
    if (c.printed.size() == 1) {
      EXPECT_EQ(text, c.printed[0]);
    } else {
      size_t at = 0;
      for (const std::string& want : c.printed) {
        at = text.find(want, at);
        EXPECT_NE(at, std::string::npos) << want << " in\n" << text;
      }
      EXPECT_TRUE(text.starts_with(c.printed[0]) && text.ends_with("\n")) << text;
    }
  }
  for (int fd : held) {
    if (fd >= 0) ::close(fd);
  }
  support::RemoveScratchDir(out_dir);
}

TEST_F(ProcessTest, ServesGrpcUntilKilled) {
  for (uint16_t port : {8080, 8090}) {
    if (!support::PortFree(port))
      GTEST_SKIP() << "port " << port << " is in use by another process";
  }
  // Every argument but a first --help or --version is ignored: -h, and those words later on.
  Process p(dir_, {"-h", "--ignored", "argument", "--help", "--version"});
  // Both servers' lines, the gateway's last: every line counted below has arrived.
  ASSERT_TRUE(p.WaitFor("Serving gRPC-Gateway on http://0.0.0.0:8090\n")) << p.err();
  EXPECT_EQ(WithoutImportFailures(p.Messages()),
            (std::vector<std::string>{"Serving gRPC on 0.0.0.0:8080",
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

  // A termination signal ends it at once, with no line of its own (the import's failing cycles
  // go on logging theirs until then).
  size_t lines_before = WithoutImportFailures(p.Lines()).size();
  ::kill(p.pid(), SIGTERM);
  int status = p.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(WithoutImportFailures(p.Lines()).size(), lines_before) << p.err();
}

}  // namespace
}  // namespace stage_wall
