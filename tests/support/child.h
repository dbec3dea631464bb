// Helpers for tests that run programs: a child process whose standard error is captured, the
// logger's line format, and a probe for the service's fixed ports.
//
//   Child p("/path/to/binary", {"arg"}, dir, {{"SCHEDULE_FILENAME", std::nullopt}});
//   ASSERT_TRUE(p.WaitFor("Serving gRPC on 0.0.0.0:8080\n")) << p.err();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stage_wall::support {

// The message of a log line (the local date and time as 2025/03/08 14:05:09, a blank, the
// message), or nullopt when `line` does not start with that prefix.
std::optional<std::string> LogMessage(std::string_view line);

// The complete lines of `log`, without their line breaks.
std::vector<std::string> Lines(std::string_view log);
// The same lines with the log prefix removed; a line without the prefix is kept whole, so that a
// comparison shows it.
std::vector<std::string> Messages(std::string_view log);
// `lines` (or messages) without the import loop's failure lines: the test binary's short period
// lets a failing cycle log one at any moment after start-up.
std::vector<std::string> WithoutImportFailures(std::vector<std::string> lines);

class Child {
 public:
  // Environment changes: a value sets the variable, nullopt removes it.
  using Env = std::map<std::string, std::optional<std::string>>;

  // Starts `binary` in `cwd` with `args` and this process's environment changed by `env`.
  // Standard error goes to a pipe that this object reads; standard output is inherited.
  Child(const std::string& binary, const std::vector<std::string>& args,
        const std::filesystem::path& cwd, const Env& env = {});
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills a child that still runs (SIGKILL) and reaps it.
  ~Child();

  // Reads standard error until `done(err())` holds, the stream ends or `timeout` passes.
  bool WaitUntil(const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds timeout);
  // Until standard error holds `text`.
  bool WaitFor(std::string_view text,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  // Until standard error holds `text` at least `n` times.
  bool WaitForCount(std::string_view text, size_t n, std::chrono::milliseconds timeout);
  // Reads whatever standard error holds now, without waiting.
  void Drain();

  // Waits for the exit and returns the wait status, reading the rest of standard error. A child
  // still running after `timeout` is killed, and -1 returned.
  int Wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  // Sends `signal` and reaps the child; returns the wait status.
  int Kill(int signal);

  // The complete lines of standard error so far, and their messages.
  std::vector<std::string> Lines() const { return support::Lines(stderr_); }
  std::vector<std::string> Messages() const { return support::Messages(stderr_); }
  // How often `text` occurs in standard error so far.
  size_t Count(std::string_view text) const;
  bool running() const { return pid_ > 0 && !exited_; }
  pid_t pid() const { return pid_; }
  const std::string& err() const { return stderr_; }
  // Standard error once the child has ended or `timeout` has passed, for the message of a
  // failure that the child may cause by ending: a sanitizer writes its report after the
  // connection it drops is seen to close.
  const std::string& ErrSettled(std::chrono::milliseconds timeout = std::chrono::seconds(3));

 private:
  // False at the end of the stream or on time-out.
  bool ReadSome(int timeout_ms);

  pid_t pid_ = -1;
  int err_ = -1;
  bool exited_ = false;
  std::string stderr_;
};

// A listener on 0.0.0.0:`port` bound the way the service binds its ports (SO_REUSEADDR), or -1
// when the port is taken. Tests hold it to keep a port busy, or close it at once as a probe.
int Hold(uint16_t port);
// Whether `port` can be bound now.
bool PortFree(uint16_t port);

}  // namespace stage_wall::support
