// The client against a real gRPC C++ server in process, on ephemeral loopback ports. Each call
// tells the server what to do through its metadata.
#include "internal/gateway/grpc_client/client.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "internal/clock/clock_testing.h"
#include "internal/gateway/grpc_client/client_testing.h"
#include "proto/main.grpc.pb.h"

namespace stage_wall::gateway::grpc_client {
namespace {

namespace net = boost::asio;
using gulls::stage_wall::GetDaysReq;
using gulls::stage_wall::GetDaysRsp;
using gulls::stage_wall::PingReq;
using gulls::stage_wall::PingRsp;
using namespace std::chrono_literals;

constexpr char kPing[] = "/gulls.stage_wall.stageWall/Ping";
constexpr char kGetDays[] = "/gulls.stage_wall.stageWall/GetDays";

// An absent key and an empty value both give "", so Ping treats them alike. The size is passed on
// because a value may hold NUL bytes.
std::string Value(const std::multimap<grpc::string_ref, grpc::string_ref>& md, std::string key) {
  auto it = md.find(key);
  return it == md.end() ? "" : std::string(it->second.data(), it->second.size());
}

// What one call saw on the server.
struct Seen {
  // Copied into strings, because the server context's `string_ref`s do not outlive the call.
  std::multimap<std::string, std::string> metadata;
  std::string peer;
  bool has_deadline = false;
  bool cancelled = false;
};

// Ping does what the call's "x-*" metadata asks: x-code/x-message-bin (the status), x-headers-first
// (initial metadata before the status), x-header-size/x-trailer-size (that many bytes of
// metadata in 8 KiB values), x-reset (the server resets the stream), x-hang (no answer until
// released or cancelled). GetDays answers a reply whose encoded size is x-size.
class Service final : public gulls::stage_wall::stageWall::CallbackService {
 public:
  // Records the call in `seen_` first, then adds metadata, then ends in one of three ways: a
  // reset, a hang, or an immediate finish. A reset is tested before a hang, so it wins when both
  // are asked for.
  grpc::ServerUnaryReactor* Ping(grpc::CallbackServerContext* ctx, const PingReq*,
                                 PingRsp*) override {
    const auto& md = ctx->client_metadata();
    auto* reactor = new Reactor(*this, ctx);
    {
      std::lock_guard lock(mu_);
      // The size before the append is the index of the entry about to be added; both happen under
      // one lock, so concurrent calls cannot take the same index.
      reactor->index = seen_.size();
      Seen& seen = seen_.emplace_back();
      for (const auto& [k, v] : md) {
        seen.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      }
      seen.peer = ctx->peer();
      // gRPC reports a call without a deadline as the largest time point.
      seen.has_deadline = ctx->deadline() != std::chrono::system_clock::time_point::max();
    }
    // Splits `size` into values of at most 8 KiB, the last holding the remainder. 256 KiB gives 32
    // values, big-0 to big-31, filled with 'a', 'b' and so on, starting again at 'a' after 'z'.
    auto Add = [](std::size_t size, auto add) {
      for (std::size_t i = 0; size > 0; ++i) {
        const std::size_t n = std::min<std::size_t>(size, 8 << 10);
        add("big-" + std::to_string(i), std::string(n, static_cast<char>('a' + i % 26)));
        size -= n;
      }
    };
    // Initial metadata has to be complete before `StartSendInitialMetadata` below sends it.
    if (std::string size = Value(md, "x-header-size"); !size.empty()) {
      Add(std::stoul(size), [&](std::string k, std::string v) { ctx->AddInitialMetadata(k, v); });
      ctx->AddInitialMetadata("data-bin", std::string("\x00\xff", 2));
    }
    if (std::string size = Value(md, "x-trailer-size"); !size.empty()) {
      Add(std::stoul(size), [&](std::string k, std::string v) { ctx->AddTrailingMetadata(k, v); });
      ctx->AddTrailingMetadata("data-bin", std::string("\x01\xfe", 2));
    }
    if (!Value(md, "x-headers-first").empty()) {
      ctx->AddInitialMetadata("early", "yes");
      reactor->StartSendInitialMetadata();
    }
    if (!Value(md, "x-reset").empty()) {
      {
        // `reset` is set under the lock before the cancellation, so that `OnCancel` finds it and
        // finishes the call. Set afterwards, it could be missed and the reactor left unfinished.
        std::lock_guard lock(mu_);
        reactor->reset = true;
      }
      ctx->TryCancel();
      return reactor;
    }
    if (!Value(md, "x-hang").empty()) {
      std::lock_guard lock(mu_);
      ++running_;
      // Keeps the peak of `running_`, which goes down when a call is released or cancelled.
      most_at_once_ = std::max(most_at_once_, running_);
      hanging_.push_back(reactor);
      cv_.notify_all();
      return reactor;
    }
    int code = 0;
    if (std::string c = Value(md, "x-code"); !c.empty()) code = std::stoi(c);
    // Without x-code the code stays 0, which is OK.
    reactor->Finish(grpc::Status(static_cast<grpc::StatusCode>(code), Value(md, "x-message-bin")));
    return reactor;
  }

  grpc::ServerUnaryReactor* GetDays(grpc::CallbackServerContext* ctx, const GetDaysReq*,
                                    GetDaysRsp* reply) override {
    // One day whose date fills the reply: its tag and length, then the date's (four-byte
    // lengths at these sizes).
    const std::size_t size = std::stoul(Value(ctx->client_metadata(), "x-size"));
    // The 10 bytes are two one-byte tags and two four-byte lengths. For 4194304 the date has
    // 4194294 bytes, the day 4194299 and the reply 4194304. A date shorter than 2097152 bytes
    // would need a shorter length and break the sum.
    reply->add_days()->set_date(std::string(size - 10, 'x'));
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  // Finishes every hanging call with OK; returns how many.
  std::size_t Release() {
    std::vector<Reactor*> hanging;
    {
      std::lock_guard lock(mu_);
      // Once swapped out, a reactor is no longer found by `OnCancel`, so it is finished once.
      // `Finish` runs after the lock is released because the reactor's callbacks take the same
      // mutex.
      hanging.swap(hanging_);
      running_ -= static_cast<int>(hanging.size());
    }
    for (Reactor* r : hanging) r->Finish(grpc::Status::OK);
    return hanging.size();
  }

  bool WaitHanging(std::size_t n) {
    std::unique_lock lock(mu_);
    // Gives false after 20 seconds, so a call that does not arrive fails the test instead of
    // blocking it.
    return cv_.wait_for(lock, 20s, [&] { return hanging_.size() >= n; });
  }
  bool WaitCancelled(std::size_t call) {
    std::unique_lock lock(mu_);
    // `call` counts Pings from 0 in arrival order. The bound is checked first because the call may
    // not have arrived yet.
    return cv_.wait_for(lock, 20s, [&] { return call < seen_.size() && seen_[call].cancelled; });
  }
  Seen Call(std::size_t i) {
    std::lock_guard lock(mu_);
    // Returns a copy, since a later `OnCancel` may change the entry; an index past the end throws.
    return seen_.at(i);
  }
  std::size_t Calls() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  int MostAtOnce() {
    std::lock_guard lock(mu_);
    return most_at_once_;
  }

 private:
  struct Reactor final : grpc::ServerUnaryReactor {
    Reactor(Service& s, grpc::CallbackServerContext* c) : service(s), ctx(c) {}
    // gRPC runs these on threads of its own, ordered by locks that TSan cannot see: the service's
    // lock (static, so that taking it reads nothing of this object) orders them after Ping.
    void OnCancel() override {
      // A reactor still in `hanging_` is removed and finished here; one that is gone was taken by
      // `Release`, which finishes it. Finishing it from both sides would be an error in gRPC.
      bool finish = false;
      {
        std::lock_guard lock(Service::mu_);
        service.seen_[index].cancelled = true;
        auto it = std::find(service.hanging_.begin(), service.hanging_.end(), this);
        if (it != service.hanging_.end()) {
          service.hanging_.erase(it);
          --service.running_;
          finish = true;
        }
        finish = finish || reset;
        Service::cv_.notify_all();
      }
      // Outside the lock, as `OnDone` takes it too.
      if (finish) Finish(grpc::Status::CANCELLED);
    }
    void OnDone() override {
      { std::lock_guard lock(Service::mu_); }
      // `OnDone` is gRPC's last callback on a reactor, so the object Ping made with `new` can
      // delete itself.
      delete this;
    }
    Service& service;
    grpc::CallbackServerContext* ctx;
    std::size_t index = 0;
    bool reset = false;  // cancelled by the server itself, finished once that is seen
  };

  static inline std::mutex mu_;
  static inline std::condition_variable cv_;
  // One entry per Ping, in arrival order; GetDays adds none, so `Calls` does not count it.
  std::deque<Seen> seen_;
  std::vector<Reactor*> hanging_;
  int running_ = 0, most_at_once_ = 0;
};

struct ServerOptions {
  // Zero in either field leaves gRPC's default in place.
  int max_concurrent_streams = 0;
  int max_connection_age_ms = 0;
};

// `port` goes in and out: 0 asks for a free port and receives the number chosen, while a number
// from an earlier start brings the server back at the same address.
std::unique_ptr<grpc::Server> StartServer(Service& service, int& port, ServerOptions o = {}) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &port);
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, 4 << 20);
  if (o.max_concurrent_streams > 0) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, o.max_concurrent_streams);
  }
  if (o.max_connection_age_ms > 0) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS, o.max_connection_age_ms);
    // The grace period lets calls in flight outlive the connection's age by a minute, longer than
    // the 20 seconds the GOAWAY test may spend looking for a new connection.
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS, 60'000);
  }
  builder.RegisterService(&service);
  return builder.BuildAndStart();
}

// Runs a real server on a free port and the calls on an event loop with its own thread, while the
// test's thread waits on futures. `Start` comes first in each test, since it makes the connection
// that `Begin` uses.
class ClientTest : public ::testing::Test {
 protected:
  void Start(ServerOptions server = {}, Options client = {}) {
    server_ = StartServer(service_, port_, server);
    ASSERT_NE(server_, nullptr);
    auto conn = Dial("127.0.0.1:" + std::to_string(port_), client);
    ASSERT_TRUE(conn.ok()) << conn.status();
    conn_ = *conn;
  }

  void TearDown() override {
    // The order matters: hanging calls are released so that they can end, the connection goes
    // while the loop it posts to still exists, and dropping the work guard lets `run` return.
    // Without that, the join would block.
    service_.Release();
    conn_.reset();
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 5s);
    work_.reset();
    loop_thread_.join();
  }

  // Starts a call on the test's event loop; the future gives its result.
  std::future<CallResult> Begin(std::string method, std::shared_ptr<CallContext> ctx,
                                std::string request = "") {
    // The coroutine captures the promise and the context by shared pointer and the strings by
    // value, so they live until the call has ended, as `Invoke` requires of the context.
    auto promise = std::make_shared<std::promise<CallResult>>();
    std::future<CallResult> result = promise->get_future();
    net::co_spawn(
        loop_,
        [this, method, ctx, request, promise]() -> net::awaitable<void> {
          // Awaited as a named object, for the reason given at `Run` in client.cc.
          net::awaitable<CallResult> call = conn_->Invoke(method, request, *ctx);
          promise->set_value(co_await std::move(call));
        },
        net::detached);
    return result;
  }

  static CallResult Wait(std::future<CallResult>& f) {
    // A call that hangs becomes a failure with UNKNOWN after 30 seconds; a plain `get` would block
    // the whole run.
    if (f.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not end";
      CallResult r;
      r.status = absl::UnknownError("timed out in the test");
      return r;
    }
    return f.get();
  }

  // A call's context that asks the server to hang.
  static std::shared_ptr<CallContext> Hanging() {
    auto ctx = std::make_shared<CallContext>();
    ctx->AddMetadata("x-hang", "1");
    return ctx;
  }

  // Waits for the result, so consecutive uses are strictly one after another and the newest entry
  // in `seen_` belongs to the latest Ping.
  CallResult Call(std::string method, const Metadata& md = {}) {
    auto ctx = std::make_shared<CallContext>();
    for (const auto& [k, v] : md) ctx->AddMetadata(k, v);
    auto f = Begin(std::move(method), ctx);
    return Wait(f);
  }

  Service service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  clock::FakeClock clock_;  // for the tests that step it; outlives the connection
  std::shared_ptr<ClientConn> conn_;
  net::io_context loop_;
  // Without this guard `run` would return at once, as there is no work before the first call.
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(loop_);
  // Declared last because the thread starts in this initialiser and needs `loop_` and `work_` to
  // exist already.
  std::thread loop_thread_{[this] { loop_.run(); }};
};

// Gives the first match; "<absent>" tells a missing key from one with an empty value.
std::string Get(const Metadata& md, std::string_view key) {
  for (const auto& [k, v] : md) {
    if (k == key) return v;
  }
  return "<absent>";
}

TEST_F(ClientTest, EveryStatusCodeWithAndWithoutMessage) {
  Start();
  for (int code = 0; code <= 16; ++code) {
    // The second message has a percent sign, quotes, a newline and Cyrillic, which gRPC must
    // escape in the status message. It travels to the server under a "-bin" key, as a plain key
    // would be refused for such bytes.
    for (std::string message : {"", "went wrong: 100% \"bad\"\nфайл"}) {
      SCOPED_TRACE(std::to_string(code) + " " + message);
      CallResult r = Call(kPing, {{"x-code", std::to_string(code)}, {"x-message-bin", message}});
      EXPECT_EQ(static_cast<int>(r.status.code()), code);
      if (code == 0) {
        // Ping leaves its reply unset, and an empty protobuf message encodes to zero bytes.
        EXPECT_TRUE(r.reply.empty());
        EXPECT_EQ(Get(r.header, "content-type"), "application/grpc");
        EXPECT_TRUE(r.trailer.empty());
      } else {
        EXPECT_EQ(r.status.message(), message);
        // Trailers-only: no header metadata, the content type among the trailers.
        EXPECT_TRUE(r.header.empty());
        EXPECT_EQ(Get(r.trailer, "content-type"), "application/grpc");
      }
    }
  }
  // All 34 calls, 17 codes with two messages each, shared one connection; an error status does not
  // close it.
  EXPECT_EQ(ClientConnPeer::connections_opened(*conn_), 1u);
}

TEST_F(ClientTest, ErrorAfterHeadersKeepsBoth) {
  Start();
  // Sending the headers early rules out a trailers-only answer, so the content type belongs to the
  // header here and must be missing from the trailer. Code 13 is INTERNAL.
  CallResult r =
      Call(kPing, {{"x-code", "13"}, {"x-message-bin", "late"}, {"x-headers-first", "1"}});
  EXPECT_EQ(r.status, absl::InternalError("late"));
  EXPECT_EQ(Get(r.header, "early"), "yes");
  EXPECT_EQ(Get(r.header, "content-type"), "application/grpc");
  EXPECT_EQ(Get(r.trailer, "content-type"), "<absent>");
}

TEST_F(ClientTest, LargeHeaderAndTrailerMetadata) {
  Start();
  constexpr std::size_t kSize = 256 << 10;
  // Covers success and an error (9, FAILED_PRECONDITION), as metadata must arrive whole with
  // either.
  for (std::string code : {"0", "9"}) {
    SCOPED_TRACE(code);
    CallResult r = Call(kPing, {{"x-code", code},
                                {"x-headers-first", "1"},
                                {"x-header-size", std::to_string(kSize)},
                                {"x-trailer-size", std::to_string(kSize)}});
    EXPECT_EQ(static_cast<int>(r.status.code()), std::stoi(code)) << r.status;
    std::size_t header = 0, trailer = 0;
    // Counts just the values whose key starts with "big-", leaving out data-bin and the content
    // type.
    for (const auto& [k, v] : r.header) header += k.rfind("big-", 0) == 0 ? v.size() : 0;
    for (const auto& [k, v] : r.trailer) trailer += k.rfind("big-", 0) == 0 ? v.size() : 0;
    EXPECT_EQ(header, kSize);
    EXPECT_EQ(trailer, kSize);
    // Value 3 is filled with 'a' + 3, and as one of 32 full values it has 8 KiB.
    EXPECT_EQ(Get(r.header, "big-3"), std::string(8 << 10, 'd'));
    // Binary values arrive decoded.
    EXPECT_EQ(Get(r.header, "data-bin"), std::string("\x00\xff", 2));
    EXPECT_EQ(Get(r.trailer, "data-bin"), std::string("\x01\xfe", 2));
  }
}

TEST_F(ClientTest, RequestMetadataAsThePartSends) {
  Start();
  // Mixes keys that must arrive unchanged, binary values with NUL and 0xFF bytes, and the
  // connection-level headers "connection" and "upgrade", which HTTP/2 forbids and which must be
  // dropped.
  CallResult r = Call(kPing, {{"authorization", "Bearer t"},
                              {"token-bin", std::string("\x00\x01\x02\xff", 4)},
                              {"grpc-x-test-bin", std::string("\x01", 1)},
                              {"x-forwarded-for", "10.0.0.1, 127.0.0.1"},
                              {"connection", "close"},
                              {"te", "gzip"},
                              {"upgrade", "h2c"}});
  ASSERT_TRUE(r.status.ok()) << r.status;
  Seen seen = service_.Call(0);
  // A key may occur several times in the multimap, so each of its values is compared.
  auto has = [&](std::string k, std::string v) {
    auto range = seen.metadata.equal_range(k);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == v) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("authorization", "Bearer t"));
  EXPECT_TRUE(has("token-bin", std::string("\x00\x01\x02\xff", 4)));
  EXPECT_TRUE(has("grpc-x-test-bin", std::string("\x01", 1)));
  EXPECT_TRUE(has("x-forwarded-for", "10.0.0.1, 127.0.0.1"));
  for (std::string k : {"connection", "upgrade"}) EXPECT_EQ(seen.metadata.count(k), 0u) << k;
  // The context set no deadline, so none may be made up on the way.
  EXPECT_FALSE(seen.has_deadline);
}

TEST_F(ClientTest, MetadataRefusedBeforeSending) {
  Start();
  const std::pair<Metadata, absl::Status> cases[] = {
      {{{"", "x"}}, absl::InternalError("there is an empty key in the header")},
      {{{"authorization", "ключ"}},
       absl::InternalError(
           R"(header key "authorization" contains value with non-printable ASCII characters)")},
      {{{"a", "tab\there"}},
       absl::InternalError(R"(header key "a" contains value with non-printable ASCII characters)")},
  };
  for (const auto& [md, status] : cases) {
    EXPECT_EQ(Call(kPing, md).status, status);
  }
  // `Invoke` returns the refusal before it starts the call, so the server sees nothing and the
  // lazy connection is not even opened.
  EXPECT_EQ(service_.Calls(), 0u);
  EXPECT_EQ(ClientConnPeer::connections_opened(*conn_), 0u);
}

TEST_F(ClientTest, ReplySizeLimit) {
  Start();
  // Exactly 4194304 bytes, the default limit, must still pass; the second call below, one byte
  // larger, must not.
  CallResult fits = Call(kGetDays, {{"x-size", std::to_string(4 << 20)}});
  ASSERT_TRUE(fits.status.ok()) << fits.status;
  EXPECT_EQ(fits.reply.size(), std::size_t{4 << 20});
  EXPECT_GT(fits.reply.pieces().size(), 1u);  // arrived over many reads, kept where it arrived
  GetDaysRsp reply;
  ASSERT_TRUE(reply.ParseFromString(fits.reply.ToString()));
  EXPECT_EQ(reply.days(0).date(), std::string(reply.days(0).date().size(), 'x'));

  CallResult over = Call(kGetDays, {{"x-size", std::to_string((4 << 20) + 1)}});
  EXPECT_EQ(over.status, absl::ResourceExhaustedError(
                             "grpc: received message larger than max (4194305 vs. 4194304)"));
  // The header came before the message that was refused, so the result keeps it.
  EXPECT_EQ(Get(over.header, "content-type"), "application/grpc");
  // The connection goes on.
  EXPECT_TRUE(Call(kPing).status.ok());
  // Refusing a reply ends its own stream and leaves the connection open.
  EXPECT_EQ(ClientConnPeer::connections_opened(*conn_), 1u);
}

TEST_F(ClientTest, CancellationAsTheServerSeesIt) {
  Start();
  auto ctx = Hanging();
  auto f = Begin(kPing, ctx);
  // The cancellation has to come after the call reached the server, or there would be nothing for
  // `WaitCancelled` to see.
  ASSERT_TRUE(service_.WaitHanging(1));
  ctx->TryCancel();
  CallResult r = Wait(f);
  EXPECT_EQ(r.status.code(), absl::StatusCode::kCancelled);
  EXPECT_TRUE(service_.WaitCancelled(0));

  // Cancelled before it starts: nothing reaches the server.
  auto early = std::make_shared<CallContext>();
  // No connection is known to the context yet, so this sets the flag alone, and the call must
  // notice it when it starts.
  early->TryCancel();
  auto g = Begin(kPing, early);
  EXPECT_EQ(Wait(g).status.code(), absl::StatusCode::kCancelled);
  EXPECT_TRUE(Call(kPing).status.ok());
  // The hanging call and the last Ping make two; the one cancelled early is missing.
  EXPECT_EQ(service_.Calls(), 2u);
}

// An exception that escapes a handler on the client's loop is logged and counted; the calls on
// the connection fail with UNAVAILABLE, and the next call opens a new one.
TEST_F(ClientTest, ErrorOnTheLoopFailsItsCallsAndTheClientGoesOn) {
  Start();
  auto f = Begin(kPing, Hanging());
  ASSERT_TRUE(service_.WaitHanging(1));
  // Capturing begins before the throw is posted, so the log line cannot slip past. It is read once
  // the call has failed, which relies on the line being written before the calls are failed.
  testing::internal::CaptureStderr();
  ClientConnPeer::Post(*conn_, [] { throw std::runtime_error("boom"); });
  CallResult r = Wait(f);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status.code(), absl::StatusCode::kUnavailable) << r.status;
  EXPECT_NE(r.status.message().find("error on the client's loop: boom"), std::string::npos)
      << r.status;
  EXPECT_NE(
      log.find("gRPC client of 127.0.0.1:" + std::to_string(port_) + ": error on its loop: boom"),
      std::string::npos)
      << log;
  EXPECT_EQ(ClientConnPeer::loop_errors(*conn_), 1u);
  EXPECT_TRUE(Call(kPing).status.ok());
  // One connection before the error and one for the call after it.
  EXPECT_EQ(ClientConnPeer::connections_opened(*conn_), 2u);
}

TEST_F(ClientTest, DeadlineSentAndEnforced) {
  Start();
  auto ctx = Hanging();
  // 300 milliseconds leave the call time to reach the server, whose record of it is read below.
  ctx->set_deadline(absl::Now() + absl::Milliseconds(300));
  auto f = Begin(kPing, ctx);
  CallResult r = Wait(f);
  EXPECT_EQ(r.status, absl::DeadlineExceededError("Deadline Exceeded"));
  EXPECT_TRUE(service_.Call(0).has_deadline);
  EXPECT_TRUE(service_.WaitCancelled(0));

  auto past = std::make_shared<CallContext>();
  // Already over when `Invoke` compares it with the clock, so the call is refused there and the
  // server's count stays at 1.
  past->set_deadline(absl::Now() - absl::Seconds(1));
  auto g = Begin(kPing, past);
  EXPECT_EQ(Wait(g).status, absl::DeadlineExceededError("Deadline Exceeded"));
  EXPECT_EQ(service_.Calls(), 1u);
}

TEST_F(ClientTest, ServerResetsTheStream) {
  Start();
  CallResult r = Call(kPing, {{"x-reset", "1"}});
  EXPECT_EQ(r.status.code(), absl::StatusCode::kCancelled) << r.status;
  EXPECT_TRUE(Call(kPing).status.ok());
  // A reset concerns one stream; the following call still uses the same connection.
  EXPECT_EQ(ClientConnPeer::connections_opened(*conn_), 1u);
}

TEST_F(ClientTest, ConcurrentStreamsLimitedToFourWaitTheirTurn) {
  Start({.max_concurrent_streams = 4});
  ASSERT_TRUE(Call(kPing).status.ok());  // the server's settings are known from here on
  std::vector<std::future<CallResult>> calls;
  for (int i = 0; i < 12; ++i) {
    auto ctx = Hanging();
    calls.push_back(Begin(kPing, ctx));
  }
  for (std::size_t released = 0; released < calls.size();) {
    // Twelve calls go through in three rounds of four. The wait asks for no more than are left,
    // and the count grows by what `Release` really finished.
    ASSERT_TRUE(service_.WaitHanging(std::min<std::size_t>(4, calls.size() - released)));
    released += service_.Release();
  }
  for (auto& f : calls) EXPECT_TRUE(Wait(f).status.ok());
  // Exactly 4 shows both that the limit was used to the full and that it was not exceeded.
  EXPECT_EQ(service_.MostAtOnce(), 4);
  EXPECT_EQ(ClientConnPeer::connections_opened(*conn_), 1u);
}

TEST_F(ClientTest, GoawayLetsCallsInFlightFinishAndSendsNewOnesToANewConnection) {
  Start({.max_connection_age_ms = 300});
  auto ctx = Hanging();
  auto in_flight = Begin(kPing, ctx);
  ASSERT_TRUE(service_.WaitHanging(1));
  // The peer string includes the client's port, so it differs between two connections open at the
  // same time.
  const std::string first = service_.Call(0).peer;
  // The server sends GOAWAY once the connection is old enough; a later call then comes on a
  // connection of its own.
  std::string peer = first;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       peer == first && std::chrono::steady_clock::now() < until;) {
    CallResult r = Call(kPing);
    ASSERT_TRUE(r.status.ok()) << r.status;
    // The last entry is the Ping just made, as no other call is started in this loop.
    peer = service_.Call(service_.Calls() - 1).peer;
  }
  EXPECT_NE(peer, first);
  // Released only now, so the first call stayed open on the old connection while later ones moved
  // to the new one.
  service_.Release();
  EXPECT_TRUE(Wait(in_flight).status.ok());
}

TEST_F(ClientTest, ServerStopsAndComesBack) {
  // With a clock that moves only when told, the back-off cannot run out during the checks.
  Start({}, {.clock = &clock_});
  ASSERT_TRUE(Call(kPing).status.ok());
  auto ctx = Hanging();
  auto in_flight = Begin(kPing, ctx);
  ASSERT_TRUE(service_.WaitHanging(1));
  server_->Shutdown(std::chrono::system_clock::now());  // in-flight calls cut off
  // The server object is destroyed so that the next one can bind the same port, which the client
  // keeps dialling.
  server_.reset();
  CallResult cut = Wait(in_flight);
  EXPECT_FALSE(cut.status.ok());

  // Down: calls fail at once with UNAVAILABLE, without a deadline of their own.
  CallResult down = Call(kPing);
  EXPECT_EQ(down.status.code(), absl::StatusCode::kUnavailable) << down.status;
  EXPECT_EQ(Call(kPing).status.code(), absl::StatusCode::kUnavailable);

  // Up again, but the back-off holds the next attempt: calls still fail at once until it is over.
  server_ = StartServer(service_, port_);
  ASSERT_NE(server_, nullptr);
  EXPECT_EQ(Call(kPing).status.code(), absl::StatusCode::kUnavailable);
  clock_.Advance(1s - 1ns);  // the first pause, the initial back-off, has no jitter
  ClientConnPeer::Settle(*conn_);
  EXPECT_EQ(Call(kPing).status.code(), absl::StatusCode::kUnavailable);
  // The server is up again, yet the count has not moved: one nanosecond before the end of the
  // pause no new connection may be made.
  EXPECT_EQ(ClientConnPeer::connections_opened(*conn_), 1u);
  // The back-off's end starts the next attempt; calls fail at once until it has connected.
  clock_.Advance(1ns);
  absl::Status status = absl::UnknownError("never tried");
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !status.ok() && std::chrono::steady_clock::now() < until;) {
    // Real time, because connecting takes real time even though the back-off runs on the fake
    // clock.
    std::this_thread::sleep_for(10ms);
    status = Call(kPing).status;
  }
  EXPECT_TRUE(status.ok()) << status;
  EXPECT_EQ(ClientConnPeer::connections_opened(*conn_), 2u);
}

TEST_F(ClientTest, NothingOpensBeforeTheFirstCallAndIdleConnectionsClose) {
  Start({}, {.idle_timeout = absl::Minutes(30), .clock = &clock_});
  EXPECT_EQ(ClientConnPeer::connections_opened(*conn_), 0u);
  ASSERT_TRUE(Call(kPing).status.ok());
  EXPECT_EQ(ClientConnPeer::connections_opened(*conn_), 1u);
  ClientConnPeer::Settle(*conn_);  // the idle timer is armed once the call has ended
  clock_.Advance(30min - 1ns);
  ClientConnPeer::Settle(*conn_);
  // Together with the next step this fixes the limit: open at 30 minutes less a nanosecond,
  // closing at exactly 30.
  EXPECT_EQ(ClientConnPeer::connections_open(*conn_), 1);  // not idle long enough
  clock_.Advance(1ns);
  // Closing sends GOAWAY first: the connection is gone once that is written.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       ClientConnPeer::connections_open(*conn_) > 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ClientConnPeer::connections_open(*conn_), 0);
  ASSERT_TRUE(Call(kPing).status.ok());
  // `connections_opened` counts over the whole life, unlike `connections_open` above, so the
  // reopened connection makes it 2.
  EXPECT_EQ(ClientConnPeer::connections_opened(*conn_), 2u);
}

TEST(DialTest, BadTargets) {
  // In turn: nothing at all, no colon, nothing after the colon, a port that is not a number, and
  // one above 65535.
  for (std::string target : {"", "localhost", "localhost:", "host:port", "h:99999"}) {
    EXPECT_FALSE(Dial(target).ok()) << target;
  }
  // Succeeds whether or not a server listens there, since dialling opens nothing.
  EXPECT_TRUE(Dial("0.0.0.0:8080").ok());
}

TEST(UnreachableTest, FirstCallWaitsForTheAttemptThenFailsFast) {
  // A port nobody listens on: bind one, then close it.
  int port = 0;
  {
    Service service;
    // Port 0 picks a free number and stores it in `port`, which is used again once the server is
    // shut down.
    auto server = StartServer(service, port);
    server->Shutdown();
  }
  net::io_context loop;  // outlives the connection, whose thread posts to it
  auto conn = *Dial("127.0.0.1:" + std::to_string(port));
  auto call = [&]() {
    CallContext ctx;
    CallResult result;
    net::co_spawn(
        loop,
        [&]() -> net::awaitable<void> {
          net::awaitable<CallResult> invoke = conn->Invoke(kPing, "", ctx);
          result = co_await std::move(invoke);
        },
        net::detached);
    // A `run` that has returned leaves the loop stopped, so it must be restarted for the second
    // call. `run` lasts until the result is there because the call holds a work guard, which also
    // makes the captured locals valid throughout.
    loop.restart();
    loop.run();
    return result;
  };
  CallResult first = call();
  EXPECT_EQ(first.status.code(), absl::StatusCode::kUnavailable) << first.status;
  // The error must name the address that was tried.
  EXPECT_NE(first.status.message().find("127.0.0.1"), std::string::npos) << first.status;
  // The second call comes right after the failed attempt, within the back-off, and fails without
  // an attempt of its own.
  EXPECT_EQ(call().status.code(), absl::StatusCode::kUnavailable);
}

}  // namespace
}  // namespace stage_wall::gateway::grpc_client
