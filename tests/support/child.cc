/*
 * Starts a program with its standard error on a pipe and collects that output in one growing
 * string that the waiting, counting and line-splitting calls work on. Output arrives only while a
 * wait, drain or kill call runs, since all reading goes through ReadSome and there is no
 * background thread. Reaping the process sets a flag that stops later calls from signalling its
 * pid. Free functions split log text into lines and messages, and probe TCP ports by listening on
 * them.
 */
#include "tests/support/child.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace stage_wall::support {

std::vector<std::string> Lines(std::string_view log) {
  std::vector<std::string> lines;
  // Text after the last line break is left out, as a read may stop in the middle of a line: "a\nb"
  // gives only "a".
  for (size_t start = 0, end; (end = log.find('\n', start)) != std::string_view::npos;
       start = end + 1) {
    lines.emplace_back(log.substr(start, end - start));
  }
  return lines;
}

std::optional<std::string> LogMessage(std::string_view line) {
  // A 0 stands for any digit; every other character must match exactly. Ranges are not checked, so
  // month 99 passes, and a line of just these 20 characters gives an empty message.
  static constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  if (line.size() < kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return std::nullopt;
  }
  return std::string(line.substr(kShape.size()));
}

std::vector<std::string> Messages(std::string_view log) {
  std::vector<std::string> messages = Lines(log);
  for (std::string& line : messages) {
    if (std::optional<std::string> m = LogMessage(line)) line = *std::move(m);
  }
  return messages;
}

std::vector<std::string> WithoutImportFailures(std::vector<std::string> lines) {
  std::erase_if(lines, [](const std::string& line) {
    return line.find("Error parse schedule: ") != std::string::npos;
  });
  return lines;
}

Child::Child(const std::string& binary, const std::vector<std::string>& args,
             const std::filesystem::path& cwd, const Env& env) {
  int pipe_fds[2];
  // Close-on-exec keeps both ends out of the child; the dup2 action below gives it a standard
  // error without that flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  err_ = pipe_fds[0];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Names listed in `env` are dropped here and only those with a value are added back, so
    // nullopt removes a variable and no name appears twice.
    if (env.contains(std::string(entry.substr(0, entry.find('='))))) continue;
    env_strings.emplace_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) env_strings.push_back(name + "=" + *value);
  }
  std::vector<std::string> arg_strings = args;
  arg_strings.insert(arg_strings.begin(), binary);
  std::vector<char*> envp, argv;
  // These pointers refer to the strings' own buffers, so both string vectors must stay unchanged
  // until the spawn.
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (std::string& a : arg_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    pid_ = -1;
  }
  // The write end is closed here as well, or the read end would never see the end of the stream
  // after the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
}

Child::~Child() {
  if (running()) Kill(SIGKILL);
  if (err_ >= 0) ::close(err_);
}

bool Child::WaitUntil(const std::function<bool(const std::string&)>& done,
                      std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done(stderr_)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return done(stderr_);
  }
  return true;
}

bool Child::WaitFor(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitForCount(text, 1, timeout);
}

bool Child::WaitForCount(std::string_view text, size_t n, std::chrono::milliseconds timeout) {
  return WaitUntil([&](const std::string&) { return Count(text) >= n; }, timeout);
}

const std::string& Child::ErrSettled(std::chrono::milliseconds timeout) {
  // The condition never holds, so this reads until the stream ends or time runs out.
  WaitUntil([](const std::string&) { return false; }, timeout);
  return stderr_;
}

void Child::Drain() {
  while (ReadSome(0)) {
  }
}

int Child::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      // Picks up what the child wrote between the last read and its exit.
      Drain();
      return status;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      Kill(SIGKILL);
      return -1;
    }
    // Serves as the pause between checks and empties the pipe, so a child with much output does
    // not block on a full one.
    ReadSome(20);
  }
}

int Child::Kill(int signal) {
  if (!running()) return -1;
  ::kill(pid_, signal);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exited_ = true;
  Drain();
  return status;
}

size_t Child::Count(std::string_view text) const {
  size_t n = 0;
  // Matches do not overlap: "aa" counts twice in "aaaa".
  for (size_t at = stderr_.find(text); at != std::string::npos;
       at = stderr_.find(text, at + text.size())) {
    ++n;
  }
  return n;
}

bool Child::ReadSome(int timeout_ms) {
  if (err_ < 0) return false;
  pollfd p{err_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char buf[4096];
  ssize_t n = ::read(err_, buf, sizeof buf);
  if (n <= 0) return false;
  stderr_.append(buf, static_cast<size_t>(n));
  return true;
}

int Hold(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Like the service itself, so that connections of an earlier run in TIME_WAIT do not count.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Listening matters as well as binding: with SO_REUSEADDR, Linux lets a second such socket bind
  // a port on which nobody listens.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool PortFree(uint16_t port) {
  int fd = Hold(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace stage_wall::support
