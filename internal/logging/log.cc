#include "internal/logging/log.h"

#include <grpc/support/log.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "internal/text/quote.h"

namespace stage_wall::logging {
namespace {

// "2006/01/02 15:04:05 ", the local time of `now`. Lines come in bursts within a second (every
// read of the schedule logs one), and the breakdown into local time costs more than the rest of a
// line, so each thread keeps the prefix of the second it last logged in.
std::string_view Prefix(std::time_t now) {
  thread_local std::time_t second = 0;
  thread_local char prefix[32];
  thread_local size_t length = 0;  // 0: none kept
  if (length == 0 || now != second) {
    std::tm local{};
    localtime_r(&now, &local);
    length = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
    second = now;
  }
  return std::string_view(prefix, length);
}

void WriteLine(std::string_view level, std::string_view text) {
  const std::string_view prefix = Prefix(std::time(nullptr));

  std::string line;
  line.reserve(prefix.size() + level.size() + text.size() + 1);
  line.append(prefix).append(level).append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');

  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(written));
  }
}

// gRPC's own messages can carry a peer's bytes (a header value it could not parse). One that is
// printable text is written as it is, cut only when it grows past this size; any other is
// quoted, so that no peer can break a line or forge one.
constexpr size_t kGrpcMessageBytes = 4096;

void GrpcLog(gpr_log_func_args* args) {
  std::string_view level;
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      level = "DEBUG: ";
      break;
    case GPR_LOG_SEVERITY_INFO:
      level = "INFO: ";
      break;
    default:
      level = "ERROR: ";
      break;
  }
  std::string_view message = args->message;
  if (message.ends_with('\n')) message.remove_suffix(1);  // the line's own end
  if (!text::IsPrintable(message)) {
    WriteLine(level, text::LogQuote(message, kGrpcMessageBytes));
  } else if (message.size() > kGrpcMessageBytes) {
    WriteLine(level, text::LogText(message, kGrpcMessageBytes));
  } else {
    WriteLine(level, message);
  }
}

}  // namespace

void Print(std::string_view text) { WriteLine({}, text); }

void Error(std::string_view text) { WriteLine("ERROR: ", text); }

void RouteGrpcLogs() { gpr_set_log_function(GrpcLog); }

}  // namespace stage_wall::logging
