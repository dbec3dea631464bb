#include "internal/api/guard.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/server.h"
#include "internal/models/day.h"
#include "internal/store/service.h"
#include "tests/support/fixtures.h"

namespace stage_wall::api {
namespace {

using gulls::stage_wall::PingReq;
using gulls::stage_wall::PingRsp;
using gulls::stage_wall::stageWall;

// The service behind the guard with its default limits, on an ephemeral port.
class GuardTest : public support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    absl::StatusOr<ListeningSocket> listener = Listen(0);
    ASSERT_TRUE(listener.ok()) << listener.status();
    listener_.emplace(*std::move(listener));
    server_ = NewServer(NewServices(store::NewScheduleStorage((dir_ / "schedule.json").string())));
    grpc::ServerBuilder builder;
    grpc_server_ = server_->BuildAndStart(builder);
    ASSERT_NE(grpc_server_, nullptr);
    serving_ = std::thread([this] { (void)Serve(*grpc_server_, *listener_); });
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(listener_->port()),
                                   grpc::InsecureChannelCredentials());
    stub_ = stageWall::NewStub(channel_);
  }
  void TearDown() override {
    listener_->Shutdown();
    serving_.join();
    grpc_server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    ScratchDirTest::TearDown();
  }

  bool PingOk() {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    PingRsp rsp;
    return stub_->Ping(&context, PingReq(), &rsp).ok();
  }

  // A TCP connection to the guard, with the client preface and an empty SETTINGS sent.
  int Connect() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(listener_->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    EXPECT_TRUE(SendAll(fd, std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + Frame(4, 0, 0, "")));
    return fd;
  }

  static std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
    std::string f;
    const uint32_t n = payload.size();
    f += {char(n >> 16), char(n >> 8), char(n), char(type), char(flags)};
    f += {char(stream >> 24), char(stream >> 16), char(stream >> 8), char(stream)};
    f += payload;
    return f;
  }
  static bool SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(n);
    }
    return true;
  }

  std::optional<ListeningSocket> listener_;
  std::unique_ptr<Server> server_;
  grpc::Server* grpc_server_ = nullptr;  // owned by server_
  std::thread serving_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<stageWall::Stub> stub_;
};

// A gRPC client with many calls in flight on its one connection, half of them cancelled as
// they start (as the gateway cancels the calls of HTTP clients that have gone), keeps that
// connection: no call that runs to the end fails, and the channel never leaves READY.
TEST_F(GuardTest, BusyClientThatCancelsKeepsItsConnection) {
  ASSERT_TRUE(PingOk());
  grpc::CompletionQueue watch;
  channel_->NotifyOnStateChange(GRPC_CHANNEL_READY,
                                std::chrono::system_clock::now() + std::chrono::hours(1), &watch,
                                nullptr);
  constexpr int kRounds = 8, kCalls = 150;
  int failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    grpc::CompletionQueue cq;
    struct Call {
      grpc::ClientContext context;
      PingRsp rsp;
      grpc::Status status;
      std::unique_ptr<grpc::ClientAsyncResponseReader<PingRsp>> reader;
    };
    std::vector<Call> calls(kCalls);
    for (int i = 0; i < kCalls; ++i) {
      calls[i].reader = stub_->AsyncPing(&calls[i].context, PingReq(), &cq);
      calls[i].reader->Finish(&calls[i].rsp, &calls[i].status, &calls[i]);
      if (i % 2 == 1) calls[i].context.TryCancel();
    }
    for (int i = 0; i < kCalls; ++i) {
      void* tag;
      bool ok;
      ASSERT_TRUE(cq.Next(&tag, &ok));
    }
    for (int i = 0; i < kCalls; i += 2) failed += calls[i].status.ok() ? 0 : 1;
    cq.Shutdown();
  }
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(PingOk());
  void* tag;
  bool ok;
  EXPECT_EQ(watch.AsyncNext(&tag, &ok, std::chrono::system_clock::now()),
            grpc::CompletionQueue::TIMEOUT)
      << "the connection was closed";
  stub_.reset();
  channel_.reset();  // ends the watch
  watch.Shutdown();
  while (watch.Next(&tag, &ok)) {
  }
}

// Replies larger than what the relay queues and reads at once, eight at a time over one
// connection, arrive whole and in order.
TEST_F(GuardTest, LargeRepliesArriveWhole) {
  constexpr int kDays = 250;  // about 2.5 MB a reply
  std::vector<models::Day> days(kDays);
  for (int i = 0; i < kDays; ++i) {
    models::DayPerformance performance;
    performance.Name = std::to_string(i) + std::string(10000, char('a' + i % 26));
    days[i].Performances.emplace({performance});
  }
  ASSERT_TRUE(
      store::NewScheduleStorage((dir_ / "schedule.json").string())->SaveSchedule(days).ok());
  constexpr int kCallers = 8;
  std::vector<std::thread> callers;
  std::atomic<int> whole = 0;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
      gulls::stage_wall::GetDaysRsp rsp;
      const grpc::Status status = stub_->GetDays(&context, gulls::stage_wall::GetDaysReq(), &rsp);
      bool same = status.ok() && rsp.days_size() == kDays;
      for (int i = 0; same && i < kDays; ++i) {
        same = rsp.days(i).performances_size() == 1 &&
               rsp.days(i).performances(0).name() == days[i].Performances->front().Name;
      }
      whole += same ? 1 : 0;
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(whole, kCallers);
}

// Floods that gRPC's transport would keep buffering or keep working for end in a GOAWAY with
// ENHANCE_YOUR_CALM and the connection closed, while other clients are served.
TEST_F(GuardTest, FloodingClientGetsGoAwayAndIsClosed) {
  // HEADERS of a Ping call: :method POST, :scheme http, :path, content-type, te (no Huffman).
  const std::string path = "/gulls.stage_wall.stageWall/Ping";
  std::string request = "\x83\x86\x04";
  request += char(path.size()) + path;
  request +=
      "\x5f\x10"
      "application/grpc";
  request += std::string("\x00\x02te\x08trailers", 13);
  const std::string field(200, 'v');
  std::string block;  // 64 fresh header fields
  for (int i = 0; i < 64; ++i) {
    const std::string name = "x-flood-" + std::to_string(i);
    block += '\0' + std::string(1, char(name.size())) + name + "\x7f\x49" + field;
  }
  struct Case {
    const char* name;
    std::string opening;                   // sent once
    std::function<std::string(int)> next;  // the n-th batch of the flood
  } cases[] = {
      {"streams reset as they open", "",
       [&](int n) {
         std::string batch;
         for (int i = 0; i < 100; ++i) {
           const uint32_t stream = 2 * (100 * n + i) + 1;
           batch += Frame(1, 0x4 | 0x1, stream, request) +
                    Frame(3, 0, stream, std::string("\0\0\0\x8", 4));
         }
         return batch;
       }},
      {"PINGs sent faster than they are acknowledged", "",
       [&](int n) {
         std::string batch;
         for (int i = 0; i < 1000; ++i) batch += Frame(6, 0, 0, std::string(8, char(n)));
         return batch;
       }},
      {"endless CONTINUATION of small frames", Frame(1, 0, 1, request),
       [&](int) {
         std::string batch;
         for (int i = 0; i < 100; ++i) batch += Frame(9, 0, 1, "");
         return batch;
       }},
      {"endless CONTINUATION of large frames", Frame(1, 0, 1, request),
       [&](int) { return Frame(9, 0, 1, block); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = Connect();
    timeval patience{60, 0};  // only so that a guard that never closes fails rather than hangs
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ASSERT_TRUE(SendAll(fd, c.opening));
    std::thread flood([&] {
      for (int n = 0; n < 200000 && SendAll(fd, c.next(n)); ++n) {
      }
    });
    // The server's frames until the connection ends.
    std::string got;
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, n);
    }
    ::shutdown(fd, SHUT_RDWR);  // stops the flood if it is still writing
    flood.join();
    ::close(fd);
    std::optional<uint32_t> goaway;
    for (std::size_t at = 0; at + 9 <= got.size();) {
      const auto* h = reinterpret_cast<const unsigned char*>(got.data() + at);
      const std::size_t length = (h[0] << 16) | (h[1] << 8) | h[2];
      if (at + 9 + length > got.size()) break;
      if (h[3] == 7 && length >= 8) {
        goaway = (uint32_t{h[13]} << 24) | (uint32_t{h[14]} << 16) | (uint32_t{h[15]} << 8) | h[16];
      }
      at += 9 + length;
    }
    EXPECT_EQ(goaway, 0xbu);
    EXPECT_TRUE(PingOk());
  }
}

}  // namespace
}  // namespace stage_wall::api
