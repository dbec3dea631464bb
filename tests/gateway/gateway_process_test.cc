// The built service (the variant that fetches its sheet from a local address) on its real ports:
// its HTTP/JSON gateway on 8090, and what happens when 8090 is taken.
#include <fcntl.h>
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

#include "tests/gateway/raw_http.h"

extern char** environ;

namespace stage_wall::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::regex kLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
constexpr char kGatewayLine[] = "Serving gRPC-Gateway on http://0.0.0.0:8090";

class Process {
 public:
  // Starts the binary in `cwd` with SCHEDULE_FILENAME set to `schedule`.
  Process(const fs::path& cwd, const std::string& schedule) {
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
    env_strings.push_back("SCHEDULE_FILENAME=" + schedule);
    std::vector<char*> env;
    for (std::string& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);
    std::string binary = STAGE_WALL_BINARY;
    char* argv[] = {binary.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, env.data()), 0);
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

  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (stderr_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  // Waits (bounded) for the exit and returns the wait status, -1 on time-out.
  int Wait(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline && ReadSome(100)) {
    }
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        while (ReadSome(0)) {
        }
        return status;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(10ms);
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
  const std::string& err() const { return stderr_; }

 private:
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

// Holds a TCP port on every local address; false if something else holds it already.
class PortHolder {
 public:
  explicit PortHolder(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;  // connections left in TIME_WAIT do not count
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    held_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

class GatewayProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int port : {8080, 8090}) {
      if (!PortHolder(port).held()) GTEST_SKIP() << "another process holds port " << port;
    }
    dir_ = fs::temp_directory_path() / ("gateway_process_test." + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  fs::path dir_;
};

TEST_F(GatewayProcessTest, ServesPingAndScheduleOn8090) {
  std::ofstream(dir_ / "schedule.json")
      << R"([{"date":"2025-03-08T00:00:00Z","performances":[{"time_collection":"10:00",)"
         R"("time_start":"11:00","place":"ДК","name":"Концерт","numbers":[{"name":"Калинка"}],)"
         R"("costumes":"красные\nсапоги"}]}])";
  Process p(dir_, (dir_ / "schedule.json").string());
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

TEST_F(GatewayProcessTest, Taken8090EndsTheProcessAfterThreeLines) {
  PortHolder holder(8090);
  ASSERT_TRUE(holder.held());
  Process p(dir_, (dir_ / "schedule.json").string());
  int status = p.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << p.err();
  EXPECT_EQ(WEXITSTATUS(status), 1);

  std::vector<std::string> lines = p.Lines();
  ASSERT_EQ(lines.size(), 3u) << p.err();
  std::vector<std::string> texts;
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    texts.push_back(m[1].str());
  }
  EXPECT_EQ(texts[0], "Serving gRPC on 0.0.0.0:8080");
  EXPECT_EQ(texts[1], kGatewayLine);
  EXPECT_NE(texts[2].find("address already in use"), std::string::npos) << texts[2];
}

}  // namespace
}  // namespace stage_wall::gateway
