// The gateway in front of a real gRPC server, both on ephemeral loopback ports, driven with raw
// HTTP requests.
#include "internal/gateway/gateway.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "internal/clock/clock_testing.h"
#include "internal/gateway/runtime/json.h"
#include "proto/main.grpc.pb.h"
#include "tests/gateway/raw_http.h"

namespace stage_wall::gateway {
namespace {

using gulls::stage_wall::Day;
using gulls::stage_wall::GetDaysReq;
using gulls::stage_wall::GetDaysRsp;
using gulls::stage_wall::PingReq;
using gulls::stage_wall::PingRsp;
using testing::RawConnection;
using testing::RawResponse;
using namespace std::chrono_literals;

// What GetDays answers.
enum class Days { kEmpty, kRich, kHuge, kMissingFile, kUnauthenticated, kSet };

// Doubles as the status text the fake returns and the message expected in JSON error bodies. It
// needs no JSON escaping, which ErrorBody would not add.
constexpr char kMissing[] = "story file data/schedule.json not found";

// Builds a reply with the awkward cases for JSON output: quotes, a newline, a control byte, markup
// characters, non-ASCII text, a repeated number, a performance with no text and a day with no
// performances. kRichJson spells out the same reply, so a change here needs the matching change
// there.
GetDaysRsp RichReply() {
  GetDaysRsp reply;
  Day* day = reply.add_days();
  day->set_date("2025-03-08 00:00:00 +0300 MSK");
  auto* p = day->add_performances();
  p->set_time_collection("10:00");
  p->set_time_start("11:00");
  p->set_place("ДК «Чайка» </script>&");
  p->set_name("Концерт \"Весна\"");
  p->add_numbers()->set_name("Калинка");
  p->add_numbers()->set_name("Калинка");
  p->set_costumes("красные\nсапоги\x01");
  day->add_performances();  // every text empty, no numbers
  reply.add_days()->set_date("2025-03-09 00:00:00 +0300 MSK");
  return reply;
}

constexpr char kRichJson[] =
    R"({"days":[{"date":"2025-03-08 00:00:00 +0300 MSK","performances":[{"timeCollection":"10:00",)"
    R"("timeStart":"11:00","place":"ДК «Чайка» </script>&","name":"Концерт \"Весна\"",)"
    R"("numbers":[{"name":"Калинка"},{"name":"Калинка"}],"costumes":"красные\nсапоги\u0001"},)"
    R"({"timeCollection":"","timeStart":"","place":"","name":"","numbers":[],"costumes":""}]},)"
    R"({"date":"2025-03-09 00:00:00 +0300 MSK","performances":[]}]})";

// The date alone is 4 << 20 = 4194304 bytes, which equals the receive limit quoted in the expected
// error. The tags and lengths of the two nested fields then push the message just past it.
GetDaysRsp HugeReply() {
  GetDaysRsp reply;
  reply.add_days()->set_date(std::string(4 << 20, 'x'));
  return reply;
}

// Handlers run on gRPC threads while the test thread changes the settings, so mu_ guards the whole
// state but hang_ping_. That one is atomic because Ping polls it in a loop without holding the
// lock.
class FakeStageWall final : public gulls::stage_wall::stageWall::Service {
 public:
  // Answers at once unless told to hang. A hanging call records its start, then polls every 5 ms
  // until it is released, cancelled or 20 s old, and records how it ended.
  grpc::Status Ping(grpc::ServerContext* context, const PingReq*, PingRsp*) override {
    // Calls that take this exit skip the counters, so the pings_* figures cover hanging calls
    // alone.
    if (!hang_ping_) return grpc::Status::OK;
    {
      std::lock_guard lock(mu_);
      ping_started_ = true;
      ++pings_started_;
      // The increment happens inside the max, so this call counts itself: the first of two
      // overlapping calls records 1, the second 2.
      pings_most_at_once_ = std::max(pings_most_at_once_, ++pings_running_);
    }
    cv_.notify_all();
    // The limit keeps a failed test from blocking for good, since shutting down a gRPC server
    // without a deadline waits for running handlers to return.
    auto until = std::chrono::steady_clock::now() + 20s;
    while (hang_ping_ && !context->IsCancelled() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    // Sampled once, so that the recorded flag and the returned status cannot disagree.
    const bool cancelled = context->IsCancelled();
    {
      std::lock_guard lock(mu_);
      // Overwritten by each hanging call as it ends, so it tells how the latest one to finish
      // went.
      ping_cancelled_ = cancelled;
      --pings_running_;
    }
    cv_.notify_all();
    return cancelled ? grpc::Status::CANCELLED : grpc::Status::OK;
  }

  // Holds the lock while the reply is copied, so a concurrent SetReply cannot change it halfway
  // and the mode and the reply come from the same setting.
  grpc::Status GetDays(grpc::ServerContext*, const GetDaysReq*, GetDaysRsp* reply) override {
    std::lock_guard lock(mu_);
    switch (days_) {
      case Days::kEmpty:
        // The reply is left untouched, which is a message without days and renders as {"days":[]}.
        return grpc::Status::OK;
      case Days::kRich:
        *reply = RichReply();
        return grpc::Status::OK;
      case Days::kHuge:
        *reply = HugeReply();
        return grpc::Status::OK;
      case Days::kMissingFile:
        return grpc::Status(grpc::StatusCode::INTERNAL, kMissing);
      case Days::kUnauthenticated:
        return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "token expired");
      case Days::kSet:
        *reply = set_;
        return grpc::Status::OK;
    }
    // Not reached for the listed enumerators; it gives the function a return value on the path
    // after the switch.
    return grpc::Status::OK;
  }

  void SetDays(Days days) {
    std::lock_guard lock(mu_);
    days_ = days;
  }
  // Sets mode and reply under one lock, so a call running at the same time sees either the old
  // pair or the new one.
  void SetReply(GetDaysRsp reply) {
    std::lock_guard lock(mu_);
    days_ = Days::kSet;
    set_ = std::move(reply);
  }
  // Passing false releases calls that already hang, at their next 5 ms poll. Passing true affects
  // calls that arrive afterwards.
  void HangPing(bool hang) { hang_ping_ = hang; }
  // The flag is not reset, so after one hanging call has started this returns true at once for the
  // rest of the object's life. False means 10 s went by without a start.
  bool WaitPingStarted() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return ping_started_; });
  }
  // Gives up after 10 s, before the 20 s limit in Ping, so a call that is not cancelled shows up
  // as false here.
  bool WaitPingCancelled() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return ping_cancelled_; });
  }
  // Compares with the running total of hanging calls, finished ones included, not with the number
  // hanging now.
  bool WaitPingsStarted(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return pings_started_ >= n; });
  }
  int PingsStarted() {
    std::lock_guard lock(mu_);
    return pings_started_;
  }
  int PingsMostAtOnce() {
    std::lock_guard lock(mu_);
    return pings_most_at_once_;
  }

 private:
  std::atomic<bool> hang_ping_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  Days days_ = Days::kEmpty;
  GetDaysRsp set_;
  bool ping_started_ = false;
  bool ping_cancelled_ = false;
  // The first grows with each hanging call, the second goes up and down with them, and the third
  // keeps the highest value the second has reached.
  int pings_started_ = 0, pings_running_ = 0, pings_most_at_once_ = 0;
};

// The port goes in and out: 0 asks the system for a free one, and the number chosen is stored back
// during BuildAndStart. Called again with that number, it tries to listen on the same port, which
// a restart depends on. The result is null if the server cannot start. The service is only
// borrowed and must outlive the server.
std::unique_ptr<grpc::Server> StartGrpc(FakeStageWall& service, int& port) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &port);
  builder.RegisterService(&service);
  return builder.BuildAndStart();
}

// Runs the whole chain in one process: a raw client connection, the HTTP server, the multiplexer,
// a channel to the gRPC port and the fake service. Members are destroyed in reverse order of
// declaration, so service_ outlives the gRPC server that points to it.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({.idle_timeout = 10s, .threads = 2}); }

  // Brings the chain up from back to front, since each stage needs the one behind it: the channel
  // needs the gRPC port, the HTTP server the multiplexer. A failed ASSERT returns from this
  // function alone and leaves the later members unset, which TearDown allows for. It may be called
  // again after TearDown and then reuses the gRPC port stored in grpc_port_.
  void Start(http::HttpServerOptions options, ServeMuxOptions mux_options = {}) {
    grpc_ = StartGrpc(service_, grpc_port_);
    ASSERT_NE(grpc_, nullptr);
    auto conn = Dial("127.0.0.1:" + std::to_string(grpc_port_));
    ASSERT_TRUE(conn.ok()) << conn.status();
    mux_ = NewServeMux(mux_options);
    ASSERT_TRUE(RegisterStageWallHandler({}, *mux_, *conn).ok());
    http_ = std::make_unique<http::HttpServer>("127.0.0.1:0", *mux_, options);
    // Listening before the thread starts means the port is known and clients can connect as soon
    // as Start returns, even if Serve has not run yet.
    ASSERT_TRUE(http_->Listen().ok());
    // Serve blocks until Shutdown, hence the thread. Assigning to a std::thread that is still
    // joinable ends the process, so a second Start needs a TearDown before it.
    serve_ = std::thread([this] { (void)http_->Serve(); });
  }

  // Stops from front to back: Shutdown lets Serve return, which lets the join finish, and the gRPC
  // server goes last, when no requests come from the gateway. The checks make it usable after a
  // Start that failed partway and when a test has already called it by hand.
  void TearDown() override {
    if (http_) http_->Shutdown();
    if (serve_.joinable()) serve_.join();
    if (grpc_) grpc_->Shutdown();
  }

  // Uses a fresh connection per request, so nothing carries over from an earlier one. The path
  // goes out as given, without encoding, and an empty result means no reply could be read.
  std::optional<RawResponse> Get(std::string_view path) {
    RawConnection c(http_->port());
    c.Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: gw.test\r\n\r\n");
    return c.Read();
  }

  FakeStageWall service_;
  int grpc_port_ = 0;
  std::unique_ptr<grpc::Server> grpc_;
  std::shared_ptr<ServeMux> mux_;
  std::unique_ptr<http::HttpServer> http_;
  std::thread serve_;
};

struct Request {
  std::string method = "GET";
  std::string target;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::string version = "HTTP/1.1";
};

// Writes the request text byte for byte, with no checks, so that a case can send odd input. A body
// such as "a=1" gets "Content-Length: 3" added, unless the headers already frame it; a chunked
// case supplies its own chunk lines in the body.
std::string Build(const Request& r) {
  std::string s = r.method + " " + r.target + " " + r.version + "\r\n";
  // HTTP/1.1 demands a Host field while HTTP/1.0 does not, so the 1.0 cases go without one.
  if (r.version == "HTTP/1.1") s += "Host: gw.test\r\n";
  bool framed = false;
  for (const auto& h : r.headers) {
    s += h + "\r\n";
    // rfind with position 0 is a prefix test. It is case-sensitive, so a case that frames its own
    // body must spell these names exactly this way, or a second length is added.
    framed = framed || h.rfind("Transfer-Encoding", 0) == 0 || h.rfind("Content-Length", 0) == 0;
  }
  if (!r.body.empty() && !framed) s += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  return s + "\r\n" + r.body;
}

// The message is pasted in as it stands, so a caller must pass text already escaped for JSON.
// ErrorBody(5, "Not Found") gives {"code":5,"message":"Not Found","details":[]}.
std::string ErrorBody(int code, std::string_view message) {
  return R"({"code":)" + std::to_string(code) + R"(,"message":")" + std::string(message) +
         R"(","details":[]})";
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// One row of the RawRequests table. The status is compared in each row, while the other
// expectations are skipped when left empty or unset. Rows use designated initializers, which must
// follow the order of declaration, so moving a field here breaks them.
struct Case {
  std::string name;
  Request request;
  Days days = Days::kEmpty;
  int status = 200;
  std::optional<std::string> body;  // exact
  std::string body_has;             // substring
  Fields headers;                   // exact name on the wire and value
  std::vector<std::string> absent;  // names that must not appear (any case)
  // Unset, neither the framing nor the trailers are compared. Set, the trailers must match as a
  // whole, so an empty list demands that there are none.
  std::optional<bool> chunked;
  Fields trailers;     // exactly these, when chunked
  std::string log;     // expected on standard error
  bool quiet = false;  // nothing at all on standard error
  std::string raw;     // sent instead of `request` when set
};

// Builds the table afresh on each call, because many of the expected texts are composed at run
// time.
std::vector<Case> Cases() {
  const std::string ping = "{}";
  // The two adjacent literals join into {"days":[]}.
  const std::string empty = R"({"days":[])"
                            "}";
  const Fields json = {{"Content-Type", "application/json"}};
  // The length 2 is that of "{}". The last entry is the content type of the gRPC reply, passed on
  // under the prefix for metadata.
  const Fields ping_headers = {{"Content-Type", "application/json"},
                               {"Content-Length", "2"},
                               {"Grpc-Metadata-Content-Type", "application/grpc"}};
  const std::string not_found = ErrorBody(5, "Not Found");
  // Code 12 is UNIMPLEMENTED, which maps to HTTP 501; that is why the text "Method Not Allowed"
  // goes with 501 in the table and not with 405.
  const std::string not_allowed = ErrorBody(12, "Method Not Allowed");
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  // The size in encoded form, which is what the client's "larger than max" message quotes, and not
  // the length of the date.
  const std::size_t huge = HugeReply().ByteSizeLong();

  // The JSON code and the HTTP status have to agree in each row: 3 goes with 400, 4 with 504, 5
  // with 404, 8 with 429, 12 with 501, 13 with 500 and 16 with 401. The Grpc-Timeout rows differ
  // in small ways: "5x" has an unknown unit, "1" has no unit, "0S" sets no deadline, and "-1S"
  // parses but has already passed, so it fails as a deadline and not as bad input.
  std::vector<Case> cases = {
      {.name = "ping",
       .request = {.target = "/ping"},
       .body = ping,
       .headers = ping_headers,
       .absent = {"Transfer-Encoding", "Trailer", "Access-Control-Allow-Origin"},
       .quiet = true},
      {.name = "empty schedule",
       .request = {.target = "/schedule"},
       .body = empty,
       .headers = json},
      {.name = "rich schedule: raw UTF-8, only the listed escapes, every member",
       .request = {.target = "/schedule"},
       .days = Days::kRich,
       .body = kRichJson,
       .headers = {{"Grpc-Metadata-Content-Type", "application/grpc"}}},
      {.name = "missing schedule file",
       .request = {.target = "/schedule"},
       .days = Days::kMissingFile,
       .status = 500,
       .body = ErrorBody(13, kMissing),
       .headers = json,
       .absent = {"Grpc-Metadata-Content-Type", "Trailer"},
       .quiet = true},
      {.name = "query ignored", .request = {.target = "/schedule?x=1"}, .body = empty},
      {.name = "path decoded before routing", .request = {.target = "/p%69ng"}, .body = ping},
      {.name = "absolute target", .request = {.target = "http://gw.test/ping"}, .body = ping},
      {.name = "trailing slash",
       .request = {.target = "/ping/"},
       .status = 404,
       .body = not_found,
       .headers = json,
       .log = "no call metadata"},
      {.name = "double slash", .request = {.target = "//ping"}, .status = 404, .body = not_found},
      {.name = "case of path", .request = {.target = "/Ping"}, .status = 404, .body = not_found},
      {.name = "verb suffix",
       .request = {.target = "/ping:check"},
       .status = 404,
       .body = not_found},
      {.name = "root", .request = {.target = "/"}, .status = 404, .body = not_found},
      {.name = "deeper path",
       .request = {.target = "/schedule/2025"},
       .status = 404,
       .body = not_found},
      {.name = "star target",
       .request = {.target = "*"},
       .status = 400,
       .body = ErrorBody(3, "Bad Request")},
      {.name = "OPTIONS * answered by the server",
       .request = {.method = "OPTIONS", .target = "*"},
       .headers = {{"Content-Length", "0"}}},
      {.name = "bad escape in target", .request = {.target = "/p%zzing"}, .status = 400},
      {.name = "OPTIONS",
       .request = {.method = "OPTIONS", .target = "/ping"},
       .status = 501,
       .body = not_allowed,
       .absent = {"Access-Control-Allow-Origin", "Allow"}},
      {.name = "PUT",
       .request = {.method = "PUT", .target = "/schedule"},
       .status = 501,
       .body = not_allowed},
      {.name = "DELETE",
       .request = {.method = "DELETE", .target = "/ping"},
       .status = 501,
       .body = not_allowed},
      {.name = "PATCH",
       .request = {.method = "PATCH", .target = "/ping"},
       .status = 501,
       .body = not_allowed},
      {.name = "lower-case get",
       .request = {.method = "get", .target = "/ping"},
       .status = 501,
       .body = not_allowed},
      {.name = "POST with JSON",
       .request = {.method = "POST",
                   .target = "/ping",
                   .headers = {"Content-Type: application/json"},
                   .body = "{}"},
       .status = 501,
       .body = not_allowed},
      {.name = "form POST falls back to GET",
       .request = {.method = "POST", .target = "/ping", .headers = {form}, .body = "a=1&b=%41"},
       .body = ping,
       .headers = ping_headers},
      {.name = "form POST with parameters is not a form",
       .request = {.method = "POST",
                   .target = "/ping",
                   .headers = {form + "; charset=utf-8"},
                   .body = "a=1"},
       .status = 501,
       .body = not_allowed},
      {.name = "unparsable form",
       .request = {.method = "POST", .target = "/ping", .headers = {form}, .body = "a=%zz"},
       .status = 400,
       .body_has = R"({"code":3,"message":"bad escape)",
       .log = "no call metadata"},
      {.name = "unparsable form in the query",
       .request = {.method = "POST", .target = "/ping?a=%z", .headers = {form}, .body = "a=1"},
       .status = 400,
       .body_has = R"({"code":3,)"},
      {.name = "method override get",
       .request = {.method = "POST",
                   .target = "/schedule",
                   .headers = {form, "X-HTTP-Method-Override: get"},
                   .body = "x=1"},
       .days = Days::kRich,
       .body = kRichJson},
      {.name = "method override DELETE",
       .request = {.method = "POST",
                   .target = "/schedule",
                   .headers = {form, "X-HTTP-Method-Override: DELETE"},
                   .body = "x=1"},
       .status = 501,
       .body = not_allowed},
      {.name = "Grpc-Timeout bad unit",
       .request = {.target = "/ping", .headers = {"Grpc-Timeout: 5x"}},
       .status = 400,
       .body = ErrorBody(3, "invalid grpc-timeout: 5x"),
       .log = "no call metadata"},
      {.name = "Grpc-Timeout too short",
       .request = {.target = "/ping", .headers = {"Grpc-Timeout: 1"}},
       .status = 400,
       .body = ErrorBody(3, "invalid grpc-timeout: 1")},
      {.name = "Grpc-Timeout zero means none",
       .request = {.target = "/ping", .headers = {"Grpc-Timeout: 0S"}},
       .body = ping},
      {.name = "Grpc-Timeout generous",
       .request = {.target = "/schedule", .headers = {"grpc-timeout: 10S"}},
       .body = empty},
      {.name = "Grpc-Timeout already expired",
       .request = {.target = "/ping", .headers = {"Grpc-Timeout: -1S"}},
       .status = 504,
       .body = ErrorBody(4, "Deadline Exceeded")},
      {.name = "GET with a body",
       .request = {.target = "/schedule", .body = std::string(100000, 'b')},
       .body = empty},
      {.name = "GET with a chunked body",
       .request = {.target = "/ping",
                   .headers = {"Transfer-Encoding: chunked"},
                   .body = "5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n"},
       .body = ping},
      {.name = "TE trailers on success: chunked, no length, nothing announced",
       .request = {.target = "/ping", .headers = {"TE: trailers"}},
       .body = ping,
       .headers = {{"Transfer-Encoding", "chunked"},
                   {"Grpc-Metadata-Content-Type", "application/grpc"}},
       .absent = {"Content-Length", "Trailer"},
       .chunked = true,
       .trailers = {}},
      {.name = "TE trailers on a failed call: announced and sent after the body",
       .request = {.target = "/schedule", .headers = {"TE: deflate, Trailers"}},
       .days = Days::kMissingFile,
       .status = 500,
       .body = ErrorBody(13, kMissing),
       .headers = {{"Trailer", "Grpc-Trailer-Content-Type"}},
       .absent = {"Content-Length", "Grpc-Metadata-Content-Type"},
       .chunked = true,
       .trailers = {{"Grpc-Trailer-Content-Type", "application/grpc"}}},
      {.name = "TE trailers on a routing failure",
       .request = {.target = "/nope", .headers = {"TE: trailers"}},
       .status = 404,
       .body = not_found,
       .absent = {"Trailer"},
       .chunked = true,
       .trailers = {}},
      {.name = "HTTP/1.0",
       .request = {.target = "/ping", .version = "HTTP/1.0"},
       .body = ping,
       .headers = ping_headers},
      {.name = "HTTP/1.0 asking for trailers gets no chunks",
       .request = {.target = "/ping", .headers = {"TE: trailers"}, .version = "HTTP/1.0"},
       .body = ping,
       .absent = {"Transfer-Encoding", "Trailer"}},
      {.name = "non-ASCII Authorization is refused by the client connection",
       .request = {.target = "/ping", .headers = {"Authorization: Bearer ключ"}},
       .status = 500,
       .body = ErrorBody(
           13,
           R"(header key \"authorization\" contains value with non-printable ASCII characters)")},
      {.name = "header named just Grpc-Metadata-",
       .request = {.target = "/ping", .headers = {"Grpc-Metadata-: x"}},
       .status = 500,
       .body = ErrorBody(13, "there is an empty key in the header")},
      {.name = "non-ASCII metadata value is skipped",
       .request = {.target = "/ping", .headers = {"Grpc-Metadata-Name: Пётр", "User-Agent: t/1"}},
       .body = ping,
       .log = "contains non-ASCII value (not valid as gRPC metadata): skipping"},
      {.name = "binary header that is not base64",
       .request = {.target = "/ping", .headers = {"Grpc-Metadata-Token-Bin: !!!"}},
       .status = 400,
       .body_has = R"({"code":3,"message":"invalid binary header )"},
      {.name = "binary header in base64",
       .request = {.target = "/ping", .headers = {"Grpc-Metadata-Token-Bin: AAEC"}},
       .body = ping},
      {.name = "bad Content-Type is logged and ignored",
       .request = {.method = "GET", .target = "/ping", .headers = {"Content-Type: ;;"}},
       .body = ping,
       .log = "Failed to parse Content-Type ;;: "},
      {.name = "bad Content-Type on a routing failure",
       .request = {.target = "/x", .headers = {"Content-Type: a/"}},
       .status = 404,
       .log = "Failed to parse Content-Type a/: "},
      {.name = "unauthenticated carries WWW-Authenticate",
       .request = {.target = "/schedule"},
       .days = Days::kUnauthenticated,
       .status = 401,
       .body = ErrorBody(16, "token expired"),
       .headers = {{"WWW-Authenticate", "token expired"}}},
      {.name = "reply over 4 MiB",
       .request = {.target = "/schedule"},
       .days = Days::kHuge,
       .status = 429,
       .body = ErrorBody(
           8, "grpc: received message larger than max (" + std::to_string(huge) + " vs. 4194304)"),
       .headers = {{"Grpc-Metadata-Content-Type", "application/grpc"}}},
      {.name = "header section over 1 MiB",
       .request = {.target = "/ping", .headers = {"X-Big: " + std::string((1 << 20) + 10, 'a')}},
       .status = 431},
      {.name = "HTTP/1.1 without Host", .status = 400, .raw = "GET /ping HTTP/1.1\r\n\r\n"},
      {.name = "malformed request line", .status = 400, .raw = "GET\r\n\r\n"},
  };
  return cases;
}

// Sends each row on its own connection, so a row that makes the server close cannot disturb the
// next. An EXPECT failure lets the remaining rows run; an ASSERT failure ends the test.
TEST_F(GatewayTest, RawRequests) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Set before the request goes out, since the fake reads the mode when the call arrives.
    service_.SetDays(c.days);
    std::string raw = c.raw.empty() ? Build(c.request) : c.raw;
    RawConnection conn(http_->port());
    ASSERT_TRUE(conn.ok());
    ::testing::internal::CaptureStderr();
    conn.Send(raw);
    // The reply to HEAD has no body even if its headers give a length, so the reader has to be
    // told.
    std::optional<RawResponse> r = conn.Read(c.request.method == "HEAD");
    // Capturing works because the gateway runs in this process. It ends before the first check on
    // the reply, so a missing reply does not leave standard error redirected for later tests.
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    if (c.body) {
      EXPECT_EQ(r->body, *c.body);
    }
    if (!c.body_has.empty()) {
      EXPECT_NE(r->body.find(c.body_has), std::string::npos) << r->body;
    }
    for (const auto& [name, value] : c.headers) {
      EXPECT_TRUE(r->HasExactName(name)) << name;
      // The fallback text turns a missing header into a readable mismatch.
      EXPECT_EQ(r->Header(name).value_or("<absent>"), value) << name;
    }
    for (const auto& name : c.absent) EXPECT_FALSE(r->Header(name)) << name;
    // Demanded of each reply, including the 400s for requests that could not be parsed.
    EXPECT_TRUE(r->Header("Date")) << "Date";
    if (c.chunked) {
      EXPECT_EQ(r->chunked, *c.chunked);
      EXPECT_EQ(r->trailers, c.trailers);
    }
    if (!c.log.empty()) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    if (c.quiet) {
      EXPECT_EQ(log, "");
    }
  }
}

// Malformed, oversized and hostile requests: each gets a 4xx reply or a closed
// connection, and a connection opened before them keeps being served.
TEST_F(GatewayTest, HostileRequests) {
  constexpr size_t k64 = 64 << 10, k1M = 1 << 20;
  // The fields must each end in CRLF, as this adds just the blank line that closes the section.
  // The body follows as given, with no length computed for it.
  const auto get = [](const std::string& fields, const std::string& body = "") {
    return "GET /ping HTTP/1.1\r\nHost: gw.test\r\n" + fields + "\r\n" + body;
  };
  // A header field whose name (or value) is exactly `size` bytes.
  const auto named = [](size_t size) { return "X-" + std::string(size - 2, 'n') + ": v\r\n"; };
  // Here the size counts the value alone, without "X-V: ", whereas the size given to the function
  // above includes its "X-".
  const auto valued = [](size_t size) { return "X-V: " + std::string(size, 'v') + "\r\n"; };
  // Each line takes 7 bytes plus the digits twice, so the 10,000 lines come to 147,780 bytes. That
  // is far below 1 MiB, so the row tests the number of fields and not their size.
  std::string many;
  for (int i = 0; i < 10000; ++i)
    many += "X-H" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  // The lengths 11 and 7 are passed because the data contains zero bytes, at which a plain C
  // string would end. The rows with a NUL in a name or value pass a length for the same reason.
  const std::string hello = std::string("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11) +
                            std::string(32, '\x5a') +
                            std::string("\x00\x00\x02\x13\x01\x01\x00", 7);

  // Hides the Case of the enclosing namespace within this test.
  struct Case {
    std::string name;
    std::string raw;
    int status;  // of the one reply; 0: none is read (the client goes away)
    // Whether the server must close the connection after its reply, or keep it open for more
    // requests.
    bool closes;
  };
  // A name of 1 MiB - 1 already gets 431, because the ": v", the line ends and the other lines
  // carry the header section past 1 MiB. Rows with broken chunks expect 200 and a close: the
  // answer to /ping does not depend on the body, but once the framing is lost the start of a next
  // request cannot be found.
  const Case cases[] = {
      {"name 64 KiB - 1", get(named(k64 - 1)), 200, false},
      {"name 64 KiB", get(named(k64)), 200, false},
      {"name 64 KiB + 1", get(named(k64 + 1)), 200, false},
      {"value 64 KiB - 1", get(valued(k64 - 1)), 200, false},
      {"value 64 KiB", get(valued(k64)), 200, false},
      {"value 64 KiB + 1", get(valued(k64 + 1)), 200, false},
      {"name 1 MiB - 1", get(named(k1M - 1)), 431, true},
      {"name 1 MiB", get(named(k1M)), 431, true},
      {"name 1 MiB + 1", get(named(k1M + 1)), 431, true},
      {"value 1 MiB - 1", get(valued(k1M - 1)), 431, true},
      {"value 1 MiB", get(valued(k1M)), 431, true},
      {"value 1 MiB + 1", get(valued(k1M + 1)), 431, true},
      {"10,000 small headers", get(many), 200, false},
      {"request line of 1 MiB",
       "GET /ping?" + std::string(k1M, 'q') + " HTTP/1.1\r\nHost: gw.test\r\n\r\n", 431, true},
      {"Content-Length that overflows", get("Content-Length: 99999999999999999999999\r\n"), 400,
       true},
      {"chunk size that overflows", get(chunked, "10000000000000000\r\nx\r\n0\r\n\r\n"), 200, true},
      {"chunk size that is not hex", get(chunked, "5x\r\nhello\r\n0\r\n\r\n"), 200, true},
      {"chunk extension with a blank", get(chunked, "5;a b\r\nhello\r\n0\r\n\r\n"), 200, true},
      {"chunk extension with a control byte",
       get(chunked, std::string("5;a\x01\r\nhello\r\n0\r\n\r\n")), 200, true},
      {"endless chunk extension", get(chunked, "5;" + std::string(2 * k1M, 'e')), 200, true},
      {"70 KB trailer field",
       get(chunked, "5\r\nhello\r\n0\r\nX-T: " + std::string(70 << 10, 't') + "\r\n\r\n"), 200,
       false},
      {"CR without LF", "GET /ping HTTP/1.1\rHost: gw.test\r\n\r\n", 400, true},
      {"CR without LF in a value", get("X-A: a\rb\r\n"), 400, true},
      {"NUL in a value", get(std::string("X-A: a\0b\r\n", 10)), 400, true},
      {"NUL in a name", get(std::string("X\0A: b\r\n", 8)), 400, true},
      {"NUL in the target", std::string("GET /pi\0ng HTTP/1.1\r\nHost: gw.test\r\n\r\n", 39), 400,
       true},
      {"obs-fold", get("X-A: a\r\n  b\r\n"), 200, false},
      {"obs-fold before the first field", "GET /ping HTTP/1.1\r\n x\r\nHost: gw.test\r\n\r\n", 400,
       true},
      {"method with a parenthesis", "G(T /ping HTTP/1.1\r\nHost: gw.test\r\n\r\n", 400, true},
      {"empty method", " /ping HTTP/1.1\r\nHost: gw.test\r\n\r\n", 400, true},
      {"unknown method", "BREW /ping HTTP/1.1\r\nHost: gw.test\r\n\r\n", 501, false},
      {"version HTTP/1.x", "GET /ping HTTP/1.x\r\nHost: gw.test\r\n\r\n", 400, true},
      {"version HTTP/1", "GET /ping HTTP/1\r\nHost: gw.test\r\n\r\n", 400, true},
      {"version HTTP/2.0", "GET /ping HTTP/2.0\r\nHost: gw.test\r\n\r\n", 400, true},
      {"version HTTP/0.9", "GET /ping HTTP/0.9\r\nHost: gw.test\r\n\r\n", 400, true},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400, true},
      {"TLS ClientHello", hello, 400, true},
      {"closed mid-header", "GET /ping HTTP/1.1\r\nHost: gw", 0, false},
  };

  // Opened before the bad requests and used again after each of them, so damage to other
  // connections is reported under the row that caused it.
  RawConnection bystander(http_->port());
  ASSERT_TRUE(bystander.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Lives in an inner block so that it is closed before the bystander is tried. For the row
      // with status 0, that close is the test itself: the client leaves in the middle of a header.
      RawConnection conn(http_->port());
      ASSERT_TRUE(conn.ok());
      // The result is not checked, since the server may refuse an oversized request and close
      // before it has taken in the whole of it.
      conn.Send(c.raw);
      if (c.status != 0) {
        std::optional<RawResponse> r = conn.Read();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, c.status) << r->body;
        // An expected close has up to 10 s to happen. Where the connection should stay open, 100
        // ms without a close is taken as proof, which keeps the many such rows quick.
        EXPECT_EQ(conn.WaitClosed(c.closes ? 10s : 100ms), c.closes);
      }
    }
    ASSERT_TRUE(bystander.Send("GET /ping HTTP/1.1\r\nHost: gw.test\r\n\r\n"));
    std::optional<RawResponse> r = bystander.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
  }
}

// A reply of the same bytes as the one before is sent the rendering made for those; any other
// reply is rendered afresh. Every body is the rendering of the reply it answers.
TEST_F(GatewayTest, RenderingFollowsTheReplyBytes) {
  const GetDaysRsp a = RichReply();
  GetDaysRsp b = a;  // one byte changed, the same length
  b.mutable_days(0)->mutable_performances(0)->set_time_start("11:01");
  // "11:00" and "11:01" have equal lengths, so a gateway that compared replies by size alone would
  // send the wrong rendering.
  ASSERT_EQ(a.ByteSizeLong(), b.ByteSizeLong());
  // The order of the steps is the test. The repeat may reuse a rendering, the changed byte must
  // not, and the return to the first reply must not get the second one's text. A failure and an
  // empty reply in between check that neither leaves something stale behind.
  struct Step {
    const char* name;
    std::optional<GetDaysRsp> reply;  // none: the call fails
  } steps[] = {
      {"first reply", a},        {"same bytes", a},      {"one byte changed", b},
      {"the first again", a},    {"a failed call", {}},  {"the first after it", a},
      {"no days", GetDaysRsp()}, {"the first again", a},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.reply) {
      service_.SetReply(*step.reply);
    } else {
      // Changes the mode alone; the next step with a reply sets both mode and reply again.
      service_.SetDays(Days::kMissingFile);
    }
    std::optional<RawResponse> r = Get("/schedule");
    ASSERT_TRUE(r);
    if (!step.reply) {
      EXPECT_EQ(r->status, 500);
      continue;
    }
    EXPECT_EQ(r->status, 200);
    // Rendered directly from the message, without the gateway, so this checks that body and reply
    // belong together. The JSON form itself is checked against kRichJson elsewhere.
    absl::StatusOr<std::string> want = runtime::Marshal(*step.reply);
    ASSERT_TRUE(want.ok()) << want.status();
    EXPECT_EQ(r->body, *want);
    // Compares the optional itself, so a missing header counts as a mismatch.
    EXPECT_EQ(r->Header("Content-Length"), std::to_string(want->size()));
  }
}

// Requests while the reply changes between two of the same length each get one of the two
// renderings whole.
TEST_F(GatewayTest, RequestsWhileTheReplyChanges) {
  // The two differ just in the second day's date, 09 against 10, which keeps the encoded lengths
  // equal.
  GetDaysRsp replies[2] = {RichReply(), RichReply()};
  replies[1].mutable_days(1)->set_date("2025-03-10 00:00:00 +0300 MSK");
  std::string want[2];
  for (int i = 0; i < 2; ++i) want[i] = *runtime::Marshal(replies[i]);
  // Must come before the clients start; otherwise the first requests would meet the default empty
  // schedule and be counted as wrong.
  service_.SetReply(replies[0]);
  constexpr int kClients = 3, kRequests = 100;
  // The clients count failures in atomics and the test thread does the one check at the end, after
  // they have finished.
  std::atomic<int> done = 0, wrong = 0;
  {
    // A jthread joins when destroyed, so the end of this block waits for the clients before wrong
    // is read and before the variables they capture by reference go away.
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        for (int i = 0; i < kRequests; ++i) {
          std::optional<RawResponse> r = Get("/schedule");
          // A missing reply, another status and a body that mixes the two renderings are all
          // counted as wrong.
          if (!r || r->status != 200 || (r->body != want[0] && r->body != want[1])) ++wrong;
        }
        ++done;
      });
    }
    // Keeps swapping the reply until the last client is done, so that changes fall among the 300
    // requests.
    for (int i = 0; done < kClients; ++i) {
      service_.SetReply(replies[i % 2]);
      // SetReply takes the same lock GetDays needs; yielding gives the waiting handlers a chance
      // to run.
      std::this_thread::yield();
    }
  }
  EXPECT_EQ(wrong, 0);
}

// Sends HEAD and GET in one write. If the reply to HEAD carried body bytes, they would sit in
// front of the second reply and spoil its parsing.
TEST_F(GatewayTest, HeadGetsHeadersOnly) {
  RawConnection conn(http_->port());
  conn.Send(
      "HEAD /ping HTTP/1.1\r\nHost: gw.test\r\n\r\nGET /ping HTTP/1.1\r\nHost: gw.test\r\n\r\n");
  auto head = conn.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 501);
  auto next = conn.Read();  // the HEAD reply carried no body to skip
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "{}");
}

// Sends three requests before reading a reply. The answers must come back in the order of the
// requests, and the 404 in the middle must not end the connection.
TEST_F(GatewayTest, PersistentAndPipelinedRequests) {
  RawConnection conn(http_->port());
  std::string two = Build({.target = "/ping"}) + Build({.target = "/nope"});
  conn.Send(two + Build({.target = "/schedule"}));
  // Initializers in one declaration run from left to right, so the names match the order on the
  // wire.
  auto first = conn.Read(), second = conn.Read(), third = conn.Read();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(second->status, 404);
  EXPECT_EQ(third->body, R"({"days":[]})");
  // The server has to repeat the option in its reply and then close the connection, but not before
  // the reply has been sent.
  conn.Send(Build({.target = "/ping", .headers = {"Connection: close"}}));
  auto last = conn.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Header("Connection").value_or(""), "close");
  EXPECT_TRUE(conn.WaitClosed(5s));
}

// HTTP/1.0 closes after one reply by default. A client that asks for keep-alive must see that
// confirmed in the reply.
TEST_F(GatewayTest, Http10KeepAliveOnlyWhenAsked) {
  RawConnection once(http_->port());
  once.Send(Build({.target = "/ping", .version = "HTTP/1.0"}));
  ASSERT_TRUE(once.Read());
  EXPECT_TRUE(once.WaitClosed(5s));

  RawConnection kept(http_->port());
  kept.Send(
      Build({.target = "/ping", .headers = {"Connection: keep-alive"}, .version = "HTTP/1.0"}));
  auto r = kept.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Connection").value_or(""), "keep-alive");
  // Does not ask for keep-alive again: getting an answer at all shows that the connection outlived
  // the first reply.
  kept.Send(Build({.target = "/ping", .version = "HTTP/1.0"}));
  auto again = kept.Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "{}");
}

TEST_F(GatewayTest, ExpectContinue) {
  RawConnection conn(http_->port());
  conn.Send(
      "GET /ping HTTP/1.1\r\nHost: gw.test\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // The interim reply comes before the client sends its body.
  pollfd p{conn.fd(), POLLIN, 0};
  // The body has not been sent yet, so a server that waited for it in silence would let this time
  // out after 5 s.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  conn.Send("hello");
  auto r = conn.Read();
  ASSERT_TRUE(r);
  // The status checked is that of the final reply, not the interim one polled for above.
  EXPECT_EQ(r->status, 200);
}

// Reads the process's peak resident memory from the Linux status file. It is a high-water mark, so
// a difference of two readings shows growth beyond the earlier peak, and memory freed in between
// still counts. It returns 0 if the file or the line is missing.
long PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of the label; stol then passes over the blanks and stops at the
    // unit after the number.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// A body far larger than the memory the gateway may use streams through and is dropped.
TEST_F(GatewayTest, HugeBodiesAreNotHeld) {
  const std::string piece(1 << 20, 'z');
  constexpr int kPieces = 100;
  // Read after the 1 MiB piece exists, so the piece is not counted as growth. The limit checked at
  // the end, 32 << 10 KiB, is 32 MiB, under a third of one 100 MiB body.
  const long before = PeakRssKiB();
  {
    RawConnection conn(http_->port());
    conn.Send("GET /ping HTTP/1.1\r\nHost: gw.test\r\nContent-Length: " +
              std::to_string(std::size_t{kPieces} << 20) + "\r\n\r\n");
    // The same piece is sent 100 times, so the client side does not hold the whole body either. A
    // failed send would mean the server stopped reading before the announced length.
    for (int i = 0; i < kPieces; ++i) ASSERT_TRUE(conn.Send(piece));
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{}");
  }
  {
    RawConnection conn(http_->port());
    conn.Send("GET /schedule HTTP/1.1\r\nHost: gw.test\r\nTransfer-Encoding: chunked\r\n\r\n");
    char size[32];
    // Chunk sizes are written in hexadecimal: 1 << 20 becomes "100000".
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    const std::string chunk = size + piece + "\r\n";
    for (int i = 0; i < kPieces; ++i) ASSERT_TRUE(conn.Send(chunk));
    // The chunk of size zero ends the body; without it the request would stay incomplete.
    conn.Send("0\r\n\r\n");
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"days":[]})");
  }
  // 200 MiB went through; the process grew by far less than one body. (Sanitizers keep freed
  // memory in quarantine, so the figure means nothing there.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(PeakRssKiB() - before, 32 << 10);
#else
  (void)before;
#endif
}

// Checks that a client closing its connection cancels the gRPC call made for it, and that the
// gateway still serves others afterwards.
TEST_F(GatewayTest, ClientGoneCancelsTheCall) {
  service_.HangPing(true);
  {
    RawConnection conn(http_->port());
    conn.Send(Build({.target = "/ping"}));
    // The connection must not close before the handler runs, or there would be no running call to
    // cancel. Leaving the block closes it.
    ASSERT_TRUE(service_.WaitPingStarted());
  }
  EXPECT_TRUE(service_.WaitPingCancelled());
  // Needed before the next request, which would otherwise hang in the fake as well.
  service_.HangPing(false);
  auto r = Get("/ping");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Replies and waits as the multiplexer reports them.
class RecordingObserver final : public ServeMuxObserver {
 public:
  // Called from the gateway's side while the test thread reads, hence the lock. The first answer
  // for a pair of route and status creates its counter at 0.
  void Answered(std::string_view route, unsigned status) override {
    std::lock_guard lock(mu_);
    ++answered_[{std::string(route), status}];
  }
  // Adds up the changes, so the stored value is the number waiting now; each change wakes a
  // waiting test.
  void Waiting(std::string_view route, int delta) override {
    std::lock_guard lock(mu_);
    waiting_[std::string(route)] += delta;
    cv_.notify_all();
  }
  // A pair that was not reported reads as 0.
  int Answers(const std::string& route, unsigned status) {
    std::lock_guard lock(mu_);
    return answered_[{route, status}];
  }
  // Waits for exactly this level, not for at least it, so a level that is merely passed through
  // can be missed. A route without reports counts as 0.
  bool WaitForWaiting(const std::string& route, int level) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_[route] == level; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<std::string, unsigned>, int> answered_;
  std::map<std::string, int> waiting_;
};

// Checks the limit on calls in flight for a route: the calls beyond it queue, start as slots come
// free, and do not hold up the other route.
TEST_F(GatewayTest, CallsBeyondTheBoundWaitTheirTurn) {
  // SetUp has already started a gateway without the limit, so it is stopped and another is started
  // with the options needed here.
  TearDown();
  RecordingObserver observer;
  Start({.idle_timeout = 10s, .threads = 2}, {.ping_calls_in_flight = 2, .observer = &observer});
  service_.HangPing(true);
  // Two calls hang; a third client gives up while it waits; four more wait behind it.
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(std::make_unique<RawConnection>(http_->port()));
    clients.back()->Send(Build({.target = "/ping"}));
  }
  // Both slots must be taken before more clients arrive, so that the later requests can do nothing
  // but wait.
  ASSERT_TRUE(service_.WaitPingsStarted(2));
  {
    RawConnection gone(http_->port());
    gone.Send(Build({.target = "/ping"}));
  }
  // With the client that left, these make a queue of 1 + 4 = 5. Its call is still counted as
  // waiting at that point, which the level of 5 relies on.
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<RawConnection>(http_->port()));
    clients.back()->Send(Build({.target = "/ping"}));
  }
  // Once the gateway has queued them all (an unbounded one never queues any), none has started.
  ASSERT_TRUE(observer.WaitForWaiting("/ping", 5));
  EXPECT_EQ(service_.PingsStarted(), 2);

  // The two hanging calls return at their next poll. Calls that get a slot afterwards return from
  // the fake at once, without touching its counters.
  service_.HangPing(false);
  for (auto& c : clients) {
    std::optional<RawResponse> r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(service_.PingsMostAtOnce(), 2);
  // The other route has slots of its own.
  EXPECT_EQ(Get("/schedule")->status, 200);
  // The queue must drain completely, the abandoned call included.
  EXPECT_TRUE(observer.WaitForWaiting("/ping", 0));

  // Two calls that hung and four that waited make six; the client that left adds no 200.
  EXPECT_EQ(observer.Answers("/ping", 200), 6);
  EXPECT_EQ(observer.Answers("/schedule", 200), 1);
  EXPECT_EQ(Get("/nowhere")->status, 404);
  EXPECT_EQ(Get("/p%69ng")->status, 200);  // counted under its route, not under its spelling
  // A path that matches no route is reported under an empty route name.
  EXPECT_EQ(observer.Answers("", 404), 1);
  EXPECT_EQ(observer.Answers("/ping", 200), 7);
}

// Checks that a gRPC server that goes away yields errors, not hanging requests, and that the
// gateway recovers without a restart.
TEST_F(GatewayTest, GrpcPortDownThenBack) {
  // Makes sure the channel is connected before the server stops, so that the loss of a working
  // connection is tested.
  ASSERT_EQ(Get("/ping")->status, 200);
  grpc_->Shutdown();
  grpc_.reset();

  auto down = Get("/schedule");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503);
  // Code 14 is UNAVAILABLE, which maps to 503. The message is left open, since its text depends on
  // how the connection failed.
  EXPECT_NE(down->body.find(R"({"code":14,"message":")"), std::string::npos) << down->body;

  // The stored port is passed in again because the channel keeps dialling the address it was given
  // at the start.
  grpc_ = StartGrpc(service_, grpc_port_);
  ASSERT_NE(grpc_, nullptr);
  // The channel reconnects by itself after its back-off.
  int status = 0;
  // Tries about every 100 ms, for at most 30 s, and stops at the first 200, so the test takes
  // little longer than the reconnect.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until && status != 200;) {
    std::this_thread::sleep_for(100ms);
    status = Get("/schedule")->status;
  }
  EXPECT_EQ(status, 200);
}

// Builds its own chain without the fixture, because it needs a fake clock and exactly one serving
// thread.
TEST(GatewayIdleTest, IdleConnectionIsClosed) {
  FakeStageWall service;
  int grpc_port = 0;
  auto grpc = StartGrpc(service, grpc_port);
  auto mux = NewServeMux();
  ASSERT_TRUE(
      RegisterStageWallHandler({}, *mux, *Dial("127.0.0.1:" + std::to_string(grpc_port))).ok());
  // Its time moves just when the test advances it, so the timeout is checked to the millisecond
  // without real waiting.
  clock::FakeClock clock;
  http::HttpServer http("127.0.0.1:0", *mux,
                        {.idle_timeout = 200ms, .threads = 1, .clock = &clock});
  ASSERT_TRUE(http.Listen().ok());
  std::thread serve([&] { (void)http.Serve(); });
  // On the one loop, a request served on a fresh connection comes after what the loop had to do
  // before it: the other connections' bytes, and the timers that fell due.
  auto settle = [&] {
    // Reading a reply here is the signal that the loop has come round, which avoids a sleep of
    // guessed length.
    RawConnection c(http.port());
    c.Send(Build({.target = "/ping"}));
    ASSERT_TRUE(c.Read());
  };
  auto open = [](const RawConnection& c) {
    char byte;
    // Peeks without blocking or consuming. EAGAIN means connected with nothing to read; a closed
    // peer gives 0. Unread bytes also give false, so the pending reply must be read first.
    return ::recv(c.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
  };

  // Idle after a reply, and with a header section half sent, a connection is closed once the
  // idle timeout has passed.
  RawConnection conn(http.port()), slow(http.port());
  conn.Send(Build({.target = "/ping"}));
  ASSERT_TRUE(conn.Read());
  slow.Send("GET /ping HTTP/1.1\r\nHost: gw");
  // Makes sure the server has taken in the half request at the current fake time, so both idle
  // periods run from there.
  settle();
  clock.Advance(199ms);
  // Gives the loop the chance to close the connections too early, at 199 of 200 ms, before they
  // are checked.
  settle();
  EXPECT_TRUE(open(conn));
  EXPECT_TRUE(open(slow));
  // 199 + 1 = 200 ms, the timeout itself, so reaching it is enough and it need not be exceeded.
  clock.Advance(1ms);
  // This limit is in real time: it allows for the loop to wake and the close to arrive.
  EXPECT_TRUE(conn.WaitClosed(5s));
  EXPECT_TRUE(slow.WaitClosed(5s));

  http.Shutdown();
  serve.join();
  grpc->Shutdown();
}

TEST(GatewayListenTest, PortInUseIsAnErrorNamingTheStep) {
  auto mux = NewServeMux();
  // Takes a free port on all local addresses and stays in scope to keep it occupied. No handlers
  // are registered, as no request is sent.
  http::HttpServer first(":0", *mux);
  ASSERT_TRUE(first.Listen().ok());
  const std::string port = std::to_string(first.port());
  // Tries a single address and the form without a host: both clash with the first server, and the
  // message must repeat the address as it was given.
  for (const std::string& address : {"127.0.0.1:" + port, ":" + port}) {
    SCOPED_TRACE(address);
    http::HttpServer second(address, *mux);
    // Would block if the port were free; here it returns once binding fails.
    absl::Status status = second.ListenAndServe();
    EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable);
    EXPECT_EQ(status.message(), "listen tcp " + address + ": bind: address already in use");
    // Nothing is left to serve on.
    EXPECT_EQ(second.Serve().message(), "http: Serve called without a listening socket");
  }
}

}  // namespace
}  // namespace stage_wall::gateway
