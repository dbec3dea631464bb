/*
 * Runs the fake sheet server as a child process and steers it through files: the constructor
 * writes the sheets, spawns the script and blocks until it reports its port on stdout. From then
 * on a new sheet or mode takes effect by replacing a file in the shared directory, with no
 * restart, while the request count is asked for over HTTP. A failed start leaves the port at 0.
 */
#include "tests/support/fake_sheets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

extern char** environ;

namespace stage_wall::support {

void WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp = path;
  tmp += ".writing";
  // The temporary stream dies at the end of this statement, which flushes and closes the file, so
  // the rename below publishes complete content.
  std::ofstream(tmp, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
  std::filesystem::rename(tmp, path);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

FakeSheets::FakeSheets(const std::filesystem::path& dir, const std::vector<std::string>& sheets,
                       uint16_t port)
    : dir_(dir) {
  std::vector<std::string> args = {PYTHON3,       FAKE_SHEETS,
                                   "--port",      std::to_string(port),
                                   "--mode-file", (dir_ / "mode").string()};
  // The sheets are written before the spawn; the mode file is only named to the server and is not
  // written until SetMode.
  for (size_t i = 0; i < sheets.size(); ++i) {
    SetSheet(sheets[i], i);
    args.push_back("--csv");
    args.push_back(SheetPath(i).string());
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change before the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate loses close-on-exec, so the child keeps its stdout while both original pipe ends
  // close in it.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (::posix_spawn(&pid_, PYTHON3, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (pid_ < 0) {
    ::close(out[0]);
    return;
  }
  // The first line is the port, printed once the server listens.
  FILE* f = ::fdopen(out[0], "r");
  char line[32] = "";
  // The parent's write end is closed by now, so a child that exits without printing gives end of
  // file here; port_ stays 0 and ok() is false.
  if (std::fgets(line, sizeof line, f) != nullptr) port_ = static_cast<uint16_t>(std::atoi(line));
  std::fclose(f);
}

FakeSheets::~FakeSheets() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string FakeSheets::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::filesystem::path FakeSheets::SheetPath(size_t index) const {
  return dir_ / ("sheet" + std::to_string(index) + ".csv");
}

void FakeSheets::SetSheet(std::string_view csv, size_t index) {
  WriteFileAtomically(SheetPath(index), csv);
}

void FakeSheets::SetMode(std::string_view mode) { WriteFileAtomically(dir_ / "mode", mode); }

int FakeSheets::Requests() const {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounds each recv: a server that accepts but never answers leaves the reply empty, and the
  // result is -1.
  timeval timeout{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // HTTP/1.0: the server closes the connection after its answer.
    static constexpr std::string_view kRequest = "GET /__requests HTTP/1.0\r\n\r\n";
    if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(kRequest.size())) {
      char buf[512];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        reply.append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  size_t body = reply.find("\r\n\r\n");
  if (!reply.starts_with("HTTP/1.") || body == std::string::npos) return -1;
  // Steps over the four bytes of the blank line: a reply ending in "\r\n\r\n3" gives 3.
  return std::atoi(reply.c_str() + body + 4);
}

}  // namespace stage_wall::support
