// What the fault tests share: the import harness as a child process, and the API of a harness or
// of the service.
#pragma once

#include <grpcpp/grpcpp.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/day.h"
#include "proto/main.grpc.pb.h"
#include "tests/support/child.h"

namespace stage_wall::faults {

// The import harness on `file` against `origin`, with extra key=value arguments.
std::unique_ptr<support::Child> StartHarness(const std::string& origin,
                                             const std::filesystem::path& file,
                                             const std::vector<std::string>& args);

// The gRPC port a harness started with grpc=1 serves on, or 0.
int HarnessPort(support::Child& harness);

// One GetDays call to 127.0.0.1:`port`.
grpc::Status GetDays(int port, gulls::stage_wall::GetDaysRsp& reply);

// What GetDays answers for `days`.
gulls::stage_wall::GetDaysRsp Reply(std::vector<models::Day> days);

// Whether two replies are equal, with a readable difference in `why` otherwise.
bool SameReply(const gulls::stage_wall::GetDaysRsp& got, const gulls::stage_wall::GetDaysRsp& want,
               std::string& why);

// Whether `message` is the import's line for a save that failed in `op` ("open", "write", ...)
// on the new file beside `file` (`file`.tmp) with the system's text `reason`. A failed "rename"
// names the new file and `file`.
bool IsSaveError(std::string_view message, std::string_view op, std::string_view file,
                 std::string_view reason);

// The names in `dir` other than `keep`, sorted.
std::vector<std::string> OtherFiles(const std::filesystem::path& dir, const std::string& keep);

}  // namespace stage_wall::faults
