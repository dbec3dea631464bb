#include "internal/logging/log.h"

#include <grpc/support/log.h>
#include <unistd.h>

#include <ctime>
#include <string>

namespace stage_wall::logging {
namespace {

void WriteLine(std::string_view level, std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line;
  line.reserve(n + level.size() + text.size() + 1);
  line.append(prefix, n).append(level).append(text);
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
  WriteLine(level, args->message);
}

}  // namespace

void Print(std::string_view text) { WriteLine({}, text); }

void Error(std::string_view text) { WriteLine("ERROR: ", text); }

void RouteGrpcLogs() { gpr_set_log_function(GrpcLog); }

}  // namespace stage_wall::logging
