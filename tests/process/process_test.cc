// Runs the built service (the variant that fetches its sheet from a local address) on its real
// ports and watches what it writes to standard error.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "proto/main.grpc.pb.h"

extern char** environ;

namespace stage_wall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The log line prefix: local date and time.
const std::regex kLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");

class Process {
 public:
  // Starts the binary in `cwd` with `args`, SCHEDULE_FILENAME removed from the environment.
  Process(const fs::path& cwd, std::vector<std::string> args) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    err_ = pipe_fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("SCHEDULE_FILENAME=")) continue;
      env_strings.emplace_back(*e);
    }
    std::vector<char*> env, argv;
    for (std::string& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);
    args.insert(args.begin(), STAGE_WALL_BINARY);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, STAGE_WALL_BINARY, &actions, nullptr, argv.data(), env.data()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(err_);
  }

  // Reads standard error until it holds `text` or the stream ends or `timeout` passes.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (stderr_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  // Waits for the exit and returns the wait status, reading the rest of standard error. A process
  // still running after `timeout` is killed, and -1 returned.
  int Wait(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        while (ReadSome(0)) {
        }
        return status;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        exited_ = true;
        return -1;
      }
      ReadSome(20);
    }
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = stderr_.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(stderr_.substr(start, end - start));
    }
    return lines;
  }

  pid_t pid() const { return pid_; }
  const std::string& err() const { return stderr_; }

 private:
  // False at the end of the stream or on time-out.
  bool ReadSome(int timeout_ms) {
    pollfd p{err_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(err_, buf, sizeof buf);
    if (n <= 0) return false;
    stderr_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int err_ = -1;
  bool exited_ = false;
  std::string stderr_;
};

// A listener on 0.0.0.0:`port`, or -1 when the port is in use.
int Hold(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Like the service itself, so that connections of an earlier run in TIME_WAIT do not count.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class ProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("process_test." + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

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
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
  EXPECT_TRUE(m[1].str().starts_with("Failed to listen: ")) << lines[0];
  EXPECT_GT(m[1].str().size(), std::string("Failed to listen: ").size());
  EXPECT_TRUE(fs::is_empty(dir_));  // no data directory
}

TEST_F(ProcessTest, ServesGrpcUntilKilled) {
  if (int probe = Hold(8080); probe >= 0) {
    ::close(probe);
  } else {
    GTEST_SKIP() << "port 8080 is in use by another process";
  }
  Process p(dir_, {"--ignored", "argument"});
  ASSERT_TRUE(p.WaitFor("Serving gRPC on 0.0.0.0:8080\n")) << p.err();
  std::vector<std::string> lines = p.Lines();
  ASSERT_EQ(lines.size(), 1u) << p.err();
  EXPECT_TRUE(std::regex_match(lines[0], kLine)) << lines[0];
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
