// BuildMetadata's output against a real gRPC server: whatever headers a client sends, the call
// must go through (gRPC C++ aborts the process on metadata it considers invalid).
#include <grpcpp/grpcpp.h>

#include <map>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/gateway/runtime/metadata.h"
#include "proto/main.grpc.pb.h"

namespace stage_wall::gateway::runtime {
namespace {

using gulls::stage_wall::PingReq;
using gulls::stage_wall::PingRsp;

class RecordingService final : public gulls::stage_wall::stageWall::Service {
 public:
  grpc::Status Ping(grpc::ServerContext* ctx, const PingReq*, PingRsp*) override {
    std::lock_guard lock(mu_);
    seen_.clear();
    for (const auto& [k, v] : ctx->client_metadata()) {
      seen_.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    return grpc::Status::OK;
  }

  std::multimap<std::string, std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::multimap<std::string, std::string> seen_;
};

class MetadataGrpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(port, 0);
    stub_ = gulls::stage_wall::stageWall::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override { server_->Shutdown(); }

  grpc::Status Call(const Metadata& md) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    for (const auto& [k, v] : md) ctx.AddMetadata(k, v);
    PingRsp rsp;
    return stub_->Ping(&ctx, PingReq(), &rsp);
  }

  RecordingService service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<gulls::stage_wall::stageWall::Stub> stub_;
};

TEST_F(MetadataGrpcTest, HostileHeadersNeverBreakTheCall) {
  const std::vector<Header> hostile = {
      {"Grpc-Metadata-Grpc-Status", "5"},
      {"Grpc-Metadata-Grpc-Timeout", "1n"},
      {"Grpc-Metadata-Grpc-Encoding", "bogus"},
      {"Grpc-Metadata-Grpc-Internal-Encoding-Request", "bogus"},
      {"Grpc-Metadata-Grpc-Message", "x"},
      {"Grpc-Metadata-Grpc-Trace-Bin", "AQI="},
      {"Grpc-Metadata-Content-Type", "text/plain"},
      {"Grpc-Metadata-Te", "gzip"},
      {"Grpc-Metadata-User-Agent", "evil"},
      {"Grpc-Metadata-Host", "evil"},
      {"Grpc-Metadata-Connection", "close"},
      {"Grpc-Metadata-:path", "/x"},
      {"Grpc-Metadata-:authority", "x"},
      {"Grpc-Metadata-A B", "x"},
      {"Grpc-Metadata-Ok-Bin", "AAEC/w=="},
      {"Grpc-Metadata-Ok", "fine"},
      {"User-Agent", "curl/8"},
      {"Accept", "\x7f"},
  };
  // Each header alone, then all of them together.
  for (const Header& h : hostile) {
    SCOPED_TRACE(h.first);
    testing::internal::CaptureStderr();
    absl::StatusOr<Metadata> md = BuildMetadata({h}, "example.com", "127.0.0.1");
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(md.ok()) << md.status();
    grpc::Status s = Call(*md);
    EXPECT_TRUE(s.ok()) << s.error_code() << " " << s.error_message();
  }
  testing::internal::CaptureStderr();
  absl::StatusOr<Metadata> md = BuildMetadata(hostile, "example.com", "127.0.0.1");
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(md.ok()) << md.status();
  grpc::Status s = Call(*md);
  ASSERT_TRUE(s.ok()) << s.error_code() << " " << s.error_message();

  std::multimap<std::string, std::string> seen = service_.Seen();
  seen.erase("user-agent");  // gRPC's own
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre(
                        ::testing::Pair("ok-bin", std::string("\x00\x01\x02\xff", 4)),
                        ::testing::Pair("ok", "fine"), ::testing::Pair("http-user-agent", "curl/8"),
                        ::testing::Pair("x-forwarded-host", "example.com"),
                        ::testing::Pair("x-forwarded-for", "127.0.0.1")));
}

}  // namespace
}  // namespace stage_wall::gateway::runtime
