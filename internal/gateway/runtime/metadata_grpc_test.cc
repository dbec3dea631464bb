// BuildMetadata's output sent by the gateway's client to a real gRPC server: whatever headers a
// client sends, the connection and the process carry on, and what the rules pass on arrives.
#include <grpcpp/grpcpp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/gateway/grpc_client/client.h"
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
    // The bare "-bin" key goes back as the server received it.
    if (auto it = seen_.find("-bin"); it != seen_.end())
      ctx->AddTrailingMetadata("-bin", it->second);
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
    conn_ = *grpc_client::Dial("127.0.0.1:" + std::to_string(port));
  }
  void TearDown() override {
    conn_.reset();
    server_->Shutdown();
  }

  absl::Status Call(const Metadata& md) { return Invoke(md).status; }

  grpc_client::CallResult Invoke(const Metadata& md) {
    grpc_client::CallContext ctx;
    ctx.set_deadline(absl::Now() + absl::Seconds(10));
    for (const auto& [k, v] : md) ctx.AddMetadata(k, v);
    grpc_client::CallResult result;
    boost::asio::co_spawn(
        loop_,
        [&]() -> boost::asio::awaitable<void> {
          boost::asio::awaitable<grpc_client::CallResult> call =
              conn_->Invoke("/gulls.stage_wall.stageWall/Ping", "", ctx);
          result = co_await std::move(call);
        },
        boost::asio::detached);
    loop_.restart();
    loop_.run();
    return result;
  }

  RecordingService service_;
  std::unique_ptr<grpc::Server> server_;
  boost::asio::io_context loop_;  // outlives the connection, whose thread posts to it
  std::shared_ptr<grpc_client::ClientConn> conn_;
};

TEST_F(MetadataGrpcTest, HostileHeadersNeverBreakTheCall) {
  const std::vector<Header> hostile = {
      {"Grpc-Metadata-Grpc-Status", "5"},
      // A deadline the server honours: long enough never to change the outcome.
      {"Grpc-Metadata-Grpc-Timeout", "99999999S"},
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
    absl::Status s = Call(*md);
    EXPECT_TRUE(s.ok()) << s;
  }
  testing::internal::CaptureStderr();
  absl::StatusOr<Metadata> md = BuildMetadata(hostile, "example.com", "127.0.0.1");
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(md.ok()) << md.status();
  absl::Status s = Call(*md);
  ASSERT_TRUE(s.ok()) << s;

  // Keys that gRPC gives a meaning (its own grpc- keys, content-type) are sent and the server
  // keeps them to itself; HTTP/2's connection-specific fields are never sent.
  EXPECT_THAT(service_.Seen(),
              ::testing::UnorderedElementsAre(
                  ::testing::Pair("ok-bin", std::string("\x00\x01\x02\xff", 4)),
                  ::testing::Pair("ok", "fine"), ::testing::Pair("http-user-agent", "curl/8"),
                  ::testing::Pair("user-agent", "evil"), ::testing::Pair("host", "evil"),
                  ::testing::Pair("x-forwarded-host", "example.com"),
                  ::testing::Pair("x-forwarded-for", "127.0.0.1")));
}

// A key of just "-bin" has no name before the suffix, so it is no binary key (gRPC's grammar:
// Binary-Header is Header-Name "-bin", Header-Name one character or more; gRPC's own check agrees)
// and its value must be text. gRPC's transport still codes its value in base64 both ways: sent as
// it stands, "abc" would reach the server as "i\xb7".
TEST_F(MetadataGrpcTest, BareBinKeyIsTextCodedInBase64) {
  EXPECT_EQ(grpc_is_binary_header(grpc_slice_from_static_string("-bin")), 0);
  EXPECT_EQ(grpc_is_binary_header(grpc_slice_from_static_string("a-bin")), 1);

  // The header's name ends in "-Bin", so its value is decoded; the key it gives is text.
  testing::internal::CaptureStderr();
  absl::StatusOr<Metadata> md = BuildMetadata({{"Grpc-Metadata--Bin", "YWJj"}}, "", "");
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(md.ok()) << md.status();
  grpc_client::CallResult r = Invoke(*md);
  ASSERT_TRUE(r.status.ok()) << r.status;
  EXPECT_THAT(service_.Seen(), ::testing::Contains(::testing::Pair("-bin", "abc")));
  EXPECT_THAT(r.trailer, ::testing::Contains(::testing::Pair("-bin", "abc")));

  // A value that is binary under "-bin" is refused before anything is sent (the server above
  // would abort on sending it back).
  EXPECT_EQ(Call({{"-bin", std::string("\x00\x01", 2)}}).code(), absl::StatusCode::kInternal);
}

}  // namespace
}  // namespace stage_wall::gateway::runtime
