/*
 * Runs the import harness as a child process and checks what it serves, logs and leaves on disk.
 * For a gRPC check, start it with grpc=1, take the port from its log, pass that to GetDays, and
 * compare the answer with what Reply builds from the expected days. The other helpers judge failed
 * or interrupted saves.
 */
#include "tests/faults/harness.h"

#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "internal/services/services_testing.h"
#include "tests/support/settings.h"

namespace stage_wall::faults {

namespace fs = std::filesystem;

std::unique_ptr<support::Child> StartHarness(const std::string& origin, const fs::path& file,
                                             const std::vector<std::string>& args) {
  std::vector<std::string> all = {"origin=" + origin, "file=" + file.string()};
  // The harness keeps the last value of a repeated key, so `args` can override origin and file.
  all.insert(all.end(), args.begin(), args.end());
  return std::make_unique<support::Child>(IMPORT_HARNESS, all, fs::temp_directory_path());
}

int HarnessPort(support::Child& harness) {
  static constexpr std::string_view kServing = "Serving gRPC on 0.0.0.0:";
  int port = 0;
  auto found = [&](const std::string& err) {
    size_t at = err.find(kServing);
    if (at == std::string::npos) return false;
    // Until the newline arrives the number may be cut short: 41 of 41873 would parse as a port.
    size_t end = err.find('\n', at);
    if (end == std::string::npos) return false;
    port = std::atoi(err.c_str() + at + kServing.size());
    return true;
  };
  return harness.WaitUntil(found, std::chrono::seconds(30)) ? port : 0;
}

grpc::Status GetDays(int port, gulls::stage_wall::GetDaysRsp& reply) {
  auto stub = gulls::stage_wall::stageWall::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  // A reply reused across calls must not keep earlier days when this call fails.
  reply.Clear();
  return stub->GetDays(&context, gulls::stage_wall::GetDaysReq(), &reply);
}

gulls::stage_wall::GetDaysRsp Reply(std::vector<models::Day> days) {
  gulls::stage_wall::GetDaysRsp reply;
  services::ToProto(std::move(days), reply);
  return reply;
}

bool SameReply(const gulls::stage_wall::GetDaysRsp& got, const gulls::stage_wall::GetDaysRsp& want,
               std::string& why) {
  google::protobuf::util::MessageDifferencer differ;
  differ.ReportDifferencesToString(&why);
  // `want` goes first, so that `why` reads as changes from the expected reply to the received one.
  return differ.Compare(want, got);
}

bool IsSaveError(std::string_view message, std::string_view op, std::string_view file,
                 std::string_view reason) {
  const std::string tmp = std::string(file) + ".tmp";
  // For a.json, a rename names "a.json.tmp a.json", any other op just "a.json.tmp".
  const std::string names = op == "rename" ? tmp + " " + std::string(file) : tmp;
  return message == "Error save err: " + std::string(op) + " " + names + ": " +
                        std::string(reason) + " schedule: " + std::string(support::kSheetURL);
}

std::vector<std::string> OtherFiles(const fs::path& dir, const std::string& keep) {
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name != keep) names.push_back(std::move(name));
  }
  // Directory iteration has no fixed order, and callers compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace stage_wall::faults
