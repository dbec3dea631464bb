#include "internal/api/server.h"

#include <fcntl.h>
#include <google/protobuf/text_format.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "absl/strings/str_format.h"
#include "absl/time/civil_time.h"
#include "internal/api/health.h"
#include "internal/api/services_testing.h"
#include "internal/store/service.h"
#include "tests/support/fixtures.h"

namespace stage_wall::api {
namespace {

namespace fs = std::filesystem;
using gulls::stage_wall::GetDaysReq;
using gulls::stage_wall::GetDaysRsp;
using gulls::stage_wall::PingReq;
using gulls::stage_wall::PingRsp;
using gulls::stage_wall::stageWall;

const bool kMoscow = support::UseLocalZone("Europe/Moscow");

GetDaysRsp Parse(const char* text) {
  GetDaysRsp rsp;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &rsp)) << text;
  return rsp;
}

// One unary call by path, the request given as wire bytes, on a completion queue drained here.
grpc::Status CallPath(grpc::GenericStub& generic, const std::string& path, std::string_view bytes) {
  grpc::Slice slice(std::string{bytes});
  grpc::ByteBuffer request(&slice, 1), reply;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  grpc::CompletionQueue cq;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> call =
      generic.PrepareUnaryCall(&context, path, request, &cq);
  call->StartCall();
  grpc::Status status;
  call->Finish(&reply, &status, &cq);
  void* tag = nullptr;
  bool ok = false;
  EXPECT_TRUE(cq.Next(&tag, &ok) && ok);
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return status;
}

// Standard error sent to /dev/null for as long as it lives (a line per read).
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(STDERR_FILENO)), null_(::open("/dev/null", O_WRONLY)) {
    ::dup2(null_, STDERR_FILENO);
  }
  ~QuietStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(null_);
  }

 private:
  const int saved_, null_;
};

// The real service on an ephemeral port over a schedule file in a fresh directory (whose name
// holds a percent sign, which must reach clients unchanged).
class ServerTest : public support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directory(dir_ / "server_test.%d");
    path_ = (dir_ / "server_test.%d" / "schedule.json").string();
    storage_ = store::NewScheduleStorage(path_);

    absl::StatusOr<ListeningSocket> listener = Listen(0);
    ASSERT_TRUE(listener.ok()) << listener.status();
    listener_.emplace(*std::move(listener));
    server_ = NewServer(api::NewServices(storage_), Options());
    grpc::ServerBuilder builder;
    AddToBuilder(builder);
    grpc_server_ = server_->BuildAndStart(builder);
    ASSERT_NE(grpc_server_, nullptr);
    serving_ = std::thread([this] { served_ = Serve(*grpc_server_, *listener_); });
    target_ = "127.0.0.1:" + std::to_string(listener_->port());
    stub_ = stageWall::NewStub(grpc::CreateChannel(target_, grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    listener_->Shutdown();
    if (serving_.joinable()) serving_.join();
    EXPECT_FALSE(served_.ok());  // Serve returns only with an error
    if (server_ != nullptr) {
      grpc_server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    }
    ScratchDirTest::TearDown();
  }

  virtual ServerOptions Options() const { return {}; }
  virtual void AddToBuilder(grpc::ServerBuilder& /*builder*/) {}

  void WriteFile(const std::string& bytes) const {
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  grpc::Status GetDays(GetDaysRsp& rsp) const {
    grpc::ClientContext context;
    return stub_->GetDays(&context, GetDaysReq(), &rsp);
  }

  std::string path_, target_;
  std::shared_ptr<store::ScheduleStorage> storage_;
  std::optional<ListeningSocket> listener_;
  std::unique_ptr<Server> server_;
  grpc::Server* grpc_server_ = nullptr;  // owned by server_
  std::thread serving_;
  absl::Status served_;
  std::unique_ptr<stageWall::Stub> stub_;
};

TEST_F(ServerTest, MissingFileIsInternalAndPingStillAnswers) {
  GetDaysRsp rsp;
  grpc::Status status = GetDays(rsp);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "story file " + path_ + " not found");

  grpc::ClientContext context;
  PingRsp pong;
  EXPECT_TRUE(stub_->Ping(&context, PingReq(), &pong).ok());
}

TEST_F(ServerTest, UndecodableFileIsInternalWithTheDecoderMessage) {
  WriteFile(R"([{"date":7}])");
  GetDaysRsp rsp;
  grpc::Status status = GetDays(rsp);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "schedule file: day 1: \"date\" is a number, want a string");
}

// GetDays reads its request bytes itself: a request that is not a GetDaysReq fails as the typed
// API fails it.
TEST_F(ServerTest, UnparsableRequestIsInternal) {
  WriteFile("[]");  // a well-formed request would succeed
  grpc::GenericStub generic(grpc::CreateChannel(target_, grpc::InsecureChannelCredentials()));
  const std::string junk = "\xff\xff\xff";  // a field key whose varint never ends
  EXPECT_EQ(CallPath(generic, "/gulls.stage_wall.stageWall/GetDays", junk).error_code(),
            grpc::StatusCode::INTERNAL);
}

TEST_F(ServerTest, GetDaysMapsTheStoredDays) {
  struct Case {
    const char* name;
    std::string file;
    const char* want;  // GetDaysRsp in text format
  } cases[] = {
      {"empty list", "[]", ""},
      {"null", "null", ""},
      {"dates in their zones",
       R"([{"date":"2025-03-08T00:00:00+03:00"},{"date":"2025-03-08T00:00:00Z"},)"
       R"({"date":"2025-03-08T00:00:00+05:00"},{"date":"2025-03-08T10:20:30.5+03:00"},)"
       R"({"date":"0001-01-01T00:00:00Z"},{}])",
       R"(days { date: "2025-03-08 00:00:00 +0300 MSK" }
          days { date: "2025-03-08 00:00:00 +0000 UTC" }
          days { date: "2025-03-08 00:00:00 +0500 +0500" }
          days { date: "2025-03-08 10:20:30.5 +0300 MSK" }
          days { date: "0001-01-01 00:00:00 +0000 UTC" }
          days { date: "0001-01-01 00:00:00 +0000 UTC" })"},
      {"order, duplicates and empty lists",
       R"([{"date":"2025-03-09T00:00:00+03:00","performances":[)"
       R"({"time_collection":"9:00","time_start":"10:00","place":"Сцена","name":"Б",)"
       R"("numbers":[{"name":"2"},{"name":"1"},{"name":"2"}],"costumes":"красные"},)"
       R"({"name":"А","numbers":null},{"name":"А","numbers":[]},{"name":""}]},)"
       R"({"date":"2025-03-08T00:00:00+03:00","performances":null},)"
       R"({"date":"2025-03-08T00:00:00+03:00","performances":[]}])",
       R"(days {
            date: "2025-03-09 00:00:00 +0300 MSK"
            performances {
              time_collection: "9:00" time_start: "10:00" place: "Сцена" name: "Б"
              numbers { name: "2" } numbers { name: "1" } numbers { name: "2" }
              costumes: "красные"
            }
            performances { name: "А" }
            performances { name: "А" }
            performances { }
          }
          days { date: "2025-03-08 00:00:00 +0300 MSK" }
          days { date: "2025-03-08 00:00:00 +0300 MSK" })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.file);
    GetDaysRsp first, second;
    ASSERT_TRUE(GetDays(first).ok());
    ASSERT_TRUE(GetDays(second).ok());
    EXPECT_EQ(first.DebugString(), Parse(c.want).DebugString());
    EXPECT_EQ(first.SerializeAsString(), second.SerializeAsString());
  }
}

// Every reply while the import rewrites the file is the old schedule or the new one, whole.
TEST_F(ServerTest, ConcurrentCallersSeeOnlyWholeSchedules) {
  auto schedule = [](int days, const std::string& tag) {
    std::vector<models::Day> out;
    for (int i = 0; i < days; ++i) {
      models::DayPerformance p;
      p.Name = tag + " концерт " + std::to_string(i);
      p.Numbers = {{"Калинка"}, {"Барыня"}, {tag}};
      out.push_back(models::Day{models::DateTime::Local(absl::FromCivil(
                                    absl::CivilDay(2025, 1, 1 + i), models::LocalZone())),
                                std::vector<models::DayPerformance>{p, p, p}});
    }
    return out;
  };
  const std::vector<models::Day> old_days = schedule(200, "old"), new_days = schedule(50, "new");
  auto reply = [](std::vector<models::Day> days) {
    GetDaysRsp rsp;
    api::ToProto(std::move(days), rsp);
    return rsp.SerializeAsString();
  };
  const std::string old_reply = reply(old_days), new_reply = reply(new_days);

  QuietStderr quiet;

  ASSERT_TRUE(storage_->SaveSchedule(old_days).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> olds{0}, news{0}, failures{0};
  std::string first_failure;
  std::mutex failure_mu;
  std::vector<std::thread> callers;
  for (int i = 0; i < 64; ++i) {
    callers.emplace_back([&] {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
      auto stub = stageWall::NewStub(
          grpc::CreateCustomChannel(target_, grpc::InsecureChannelCredentials(), args));
      while (!stop.load()) {
        grpc::ClientContext context;
        // 64 connections opened at once on a loaded machine: a connection attempt that fails is
        // tried again rather than failing the calls behind it (what this test watches is replies).
        context.set_wait_for_ready(true);
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        GetDaysRsp rsp;
        grpc::Status status = stub->GetDays(&context, GetDaysReq(), &rsp);
        std::string bytes = rsp.SerializeAsString();
        if (status.ok() && bytes == old_reply) {
          ++olds;
        } else if (status.ok() && bytes == new_reply) {
          ++news;
        } else {
          std::lock_guard lock(failure_mu);
          if (failures++ == 0) first_failure = status.ok() ? "mixed reply" : status.error_message();
        }
      }
    });
  }
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      if (!storage_->SaveSchedule(i % 2 == 0 ? new_days : old_days).ok()) ++failures;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(10));
  stop = true;
  for (std::thread& t : callers) t.join();
  writer.join();

  EXPECT_EQ(failures.load(), 0) << first_failure;
  EXPECT_GT(olds.load(), 0);
  EXPECT_GT(news.load(), 0);
  std::cout << "replies: " << olds.load() << " old, " << news.load() << " new\n";
}

// The server as the process builds it: the standard health and reflection services beside
// stageWall, and every call counted.
class CountedServerTest : public ServerTest {
 protected:
  void AddToBuilder(grpc::ServerBuilder& builder) override {
    grpc::EnableDefaultHealthCheckService(true);
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> counting;
    counting.push_back(NewCallCounter(calls_));
    builder.experimental().SetInterceptorCreators(std::move(counting));
  }

  metrics::Counter calls_;  // outlives the server's calls: TearDown shuts it down
};

// Each registered method keeps its own series; the paths a client makes up, however many, share
// one, so the metrics page stays as small as the server's method table.
TEST_F(CountedServerTest, MadeUpMethodsAllCountAsUnknown) {
  grpc::GenericStub generic(grpc::CreateChannel(target_, grpc::InsecureChannelCredentials()));
  const struct {
    const char* path;
    grpc::StatusCode code;
  } registered[] = {
      {"/gulls.stage_wall.stageWall/Ping", grpc::StatusCode::OK},
      {"/gulls.stage_wall.stageWall/GetDays", grpc::StatusCode::INTERNAL},  // no file yet
      {"/grpc.health.v1.Health/Check", grpc::StatusCode::OK},
      {"/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", grpc::StatusCode::OK},
  };
  for (const auto& c : registered) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CallPath(generic, c.path, "").error_code(), c.code);
  }
  constexpr int kMadeUp = 2000;
  for (int i = 0; i < kMadeUp; ++i) {
    // Unknown services, unknown methods of a known one, and paths that are no method at all.
    const std::string path = i % 3 == 0   ? absl::StrFormat("/x.Y%d/Z", i)
                             : i % 3 == 1 ? absl::StrFormat("/gulls.stage_wall.stageWall/Ping%d", i)
                                          : absl::StrFormat("/%d", i);
    ASSERT_EQ(CallPath(generic, path, "").error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
  }

  // A call is counted before its status leaves the server, so all are in by now.
  std::map<metrics::Counter::Labels, uint64_t> want = {{{"unknown", "UNIMPLEMENTED"}, kMadeUp}};
  for (const auto& c : registered) {
    want[{c.path, absl::StatusCodeToString(static_cast<absl::StatusCode>(c.code))}] = 1;
  }
  const std::vector<std::pair<metrics::Counter::Labels, uint64_t>> got = calls_.Get();
  EXPECT_EQ(std::map(got.begin(), got.end()), want);
}

TEST(ListenTest, TakenPortFailsWithAddressAndReason) {
  absl::StatusOr<ListeningSocket> first = Listen(0);
  ASSERT_TRUE(first.ok()) << first.status();
  absl::StatusOr<ListeningSocket> second = Listen(first->port());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().message(),
            "listen tcp :" + std::to_string(first->port()) + ": Address already in use");
}

// A budget smaller than any schedule: every call runs alone, the others wait their turn, and each
// gets the whole reply.
class TightBudgetTest : public ServerTest {
 protected:
  ServerOptions Options() const override { return {.get_days_budget_bytes = 1}; }

  // Saves 100 days and returns their reply.
  GetDaysRsp SaveDays() const {
    std::vector<models::Day> days;
    for (int i = 0; i < 100; ++i) {
      models::DayPerformance p;
      p.Name = "концерт " + std::to_string(i);
      days.push_back(models::Day{models::DateTime(), std::vector<models::DayPerformance>{p, p}});
    }
    GetDaysRsp want;
    api::ToProto(std::vector<models::Day>(days), want);
    EXPECT_TRUE(storage_->SaveSchedule(days).ok());
    return want;
  }

  // GetDays from `threads` threads at once, `calls` in a row on each, every call with `deadline`:
  // how many of them `counted(status, reply)` holds for.
  int CallAtOnce(int threads, int calls, std::chrono::milliseconds deadline,
                 const std::function<bool(const grpc::Status&, const GetDaysRsp&)>& counted) {
    std::atomic<int> count{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < threads; ++i) {
      callers.emplace_back([&] {
        for (int n = 0; n < calls; ++n) {
          grpc::ClientContext context;
          context.set_deadline(std::chrono::system_clock::now() + deadline);
          GetDaysRsp rsp;
          const grpc::Status status = stub_->GetDays(&context, GetDaysReq(), &rsp);
          if (counted(status, rsp)) ++count;
        }
      });
    }
    for (auto& t : callers) t.join();
    return count.load();
  }
};

TEST_F(TightBudgetTest, CallsBeyondTheBudgetWaitAndNeverFail) {
  const GetDaysRsp want = SaveDays();
  QuietStderr quiet;
  const int whole = CallAtOnce(
      16, 8, std::chrono::seconds(60), [&](const grpc::Status& status, const GetDaysRsp& rsp) {
        return status.ok() && rsp.SerializeAsString() == want.SerializeAsString();
      });
  EXPECT_EQ(whole, 16 * 8);
}

// Calls whose deadline passes while they wait for their turn leave the line without taking any of
// the budget: the calls after them are still served.
TEST_F(TightBudgetTest, CallsThatEndWhileTheyWaitGiveUpTheirTurn) {
  const GetDaysRsp want = SaveDays();
  QuietStderr quiet;
  const int expired =
      CallAtOnce(32, 4, std::chrono::milliseconds(1), [](const grpc::Status& status, auto&) {
        return status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED;
      });
  EXPECT_GT(expired, 0);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  GetDaysRsp rsp;
  ASSERT_TRUE(stub_->GetDays(&context, GetDaysReq(), &rsp).ok());
  EXPECT_EQ(rsp.SerializeAsString(), want.SerializeAsString());
}

// Shutting the gRPC server down ends every call, those waiting for their turn and those under way,
// and the API server then goes without waiting for anything more.
TEST_F(TightBudgetTest, ShutdownEndsCallsThatWaitOrRun) {
  SaveDays();
  QuietStderr quiet;
  std::atomic<bool> failed{false};
  std::atomic<int> served{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] {
      while (!failed) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        GetDaysRsp rsp;
        if (stub_->GetDays(&context, GetDaysReq(), &rsp).ok()) {
          ++served;
        } else {
          failed = true;
        }
      }
    });
  }
  // A call that fails before the shutdown ends the wait, and the test with it.
  while (served < 32 && !failed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(served.load(), 32) << "a call failed before the shutdown";
  listener_->Shutdown();  // no new connection; the callers' one goes on
  serving_.join();
  server_.reset();  // shuts the gRPC server down, and returns once every call has ended
  for (auto& t : callers) t.join();
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace stage_wall::api
