// The wall's handlers behind a real HTTP server on an ephemeral loopback port, on a schedule file
// in a temporary directory.
#include "internal/web/wall/wall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "internal/clock/clock_testing.h"
#include "internal/status/status.h"
#include "internal/store/service.h"
#include "internal/web/wall/gunzip_for_test.h"
#include "internal/web/wall/gzip.h"
#include "internal/web/wall/qr.h"
#include "tests/gateway/raw_http.h"
#include "tests/support/fixtures.h"

namespace stage_wall::web::wall {
namespace {

namespace fs = std::filesystem;
using gateway::testing::RawConnection;
using gateway::testing::RawResponse;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Gives the file's form of a schedule: one day with one performance, under snake_case keys. The
// name goes into the JSON unescaped, so a quote or backslash in it would break the document. Names
// of equal byte length give files of equal size.
std::string Schedule(std::string_view name) {
  return "[{\"date\":\"2025-03-08T00:00:00+03:00\",\"performances\":[{\"time_collection\":"
         "\"17:00\",\"time_start\":\"18:30\",\"place\":\"ДК\",\"name\":\"" +
         std::string(name) + "\",\"numbers\":[{\"name\":\"Калинка\"}],\"costumes\":\"\"}]}]";
}

// Each test writes a schedule file if it wants one, calls Start, then talks to the server over
// real sockets. The server runs on its own thread, so whatever the test and the wall's callbacks
// share needs a lock.
class WallTest : public support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // Only the name is set here. A test that never calls Write runs the wall on a missing file.
    path_ = (dir_ / "schedule.json").string();
  }
  void TearDown() override {
    // A test that never called Start has neither a server nor a thread to join.
    if (server_) {
      // Serve has to return before the join can finish, so the shutdown comes first.
      server_->Shutdown();
      serving_.join();
    }
    // The server was built on the routes and the routes on the wall, so the server goes before the
    // wall its handlers refer to. The base class comes last because the wall reads a file in its
    // directory.
    server_.reset();
    wall_.reset();
    ScratchDirTest::TearDown();
  }

  // Builds the chain of storage, wall, routes and server, then serves on a thread of its own. The
  // options come by value because the poll period is overwritten here whatever the caller set. At
  // 50 ms a change of the file shows up long before the streams' 20-second deadlines.
  void Start(WallOptions options = {}) {
    options.poll = std::chrono::milliseconds(50);
    wall_ = std::make_unique<Wall>(
        store::NewScheduleStorage(path_),
        [this] {
          // The wall may ask for the import's state while the test replaces it through SetImport,
          // so a copy is taken under the lock.
          std::lock_guard lock(mu_);
          return state_;
        },
        std::move(options));
    wall_->Start();
    routes_ = NewRouter();
    AddWallRoutes(*routes_, *wall_);
    // Port 0 lets the system pick a free port, which the clients then read from port(). With two
    // threads, the subscriber test still expects an answer while two streams are open, so an open
    // stream must not occupy a thread.
    server_ = std::make_unique<http::HttpServer>("127.0.0.1:0", *routes_,
                                                 http::HttpServerOptions{.threads = 2});
    // Listening happens on the test's thread, before Serve starts, so the port is known and
    // connections are accepted into the backlog by the time Start returns.
    ASSERT_TRUE(server_->Listen().ok());
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }

  // Writes the file in place, as an editor or a script would.
  void Write(const std::string& bytes) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file, so a request made after Write returns finds all the bytes.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
  }

  std::optional<RawResponse> Get(const std::string& target, const std::string& headers = "",
                                 const std::string& method = "GET") {
    RawConnection c(server_->port());
    if (!c.Send(method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n")) {
      return std::nullopt;
    }
    // A reply to HEAD may announce a Content-Length with no body behind it, so the reader must be
    // told not to wait for one.
    return c.Read(method == "HEAD");
  }

  void SetImport(ImportState s) {
    std::lock_guard lock(mu_);
    state_ = std::move(s);
  }

  std::string path_;
  // Guards state_ only.
  std::mutex mu_;
  ImportState state_;
  std::unique_ptr<Wall> wall_;
  // Declared before server_ and so destroyed after it, as the server works on these routes.
  std::unique_ptr<Router> routes_;
  std::unique_ptr<http::HttpServer> server_;
  // Must be joined before the fixture is destroyed: destroying a joinable std::thread terminates
  // the process.
  std::thread serving_;
};

using FeedTest = support::ScratchDirTest;

// The feed keeps what it rendered while the file's bytes stay the same; other bytes are rendered
// afresh, and a file that cannot be read or decoded drops what was kept.
TEST_F(FeedTest, KeptRenderingFollowsTheFileBytes) {
  const std::string path = (dir_ / "schedule.json").string();
  ScheduleFeed feed(store::NewScheduleStorage(path), {});
  const std::string a = Schedule("Концерт 1"), b = Schedule("Концерт 2");
  // The two files differ in a single digit. Equal sizes make sure that the change can't be noticed
  // by the length alone.
  ASSERT_EQ(a.size(), b.size());
  // Says whether a step must return the very snapshot of the last successful step or a new one.
  // Only the latest rendering is kept: after A, B, A the third read is new although its bytes were
  // seen before. The truncated step loses the closing bracket, so it is no longer valid JSON.
  enum Shares { kNew, kSame };
  struct Step {
    const char* name;
    std::optional<std::string> file;  // none: a directory stands at the path
    Shares shares;
  } steps[] = {
      {"first read", a, kNew},
      {"same bytes rewritten", a, kSame},
      {"one byte changed, same length", b, kNew},
      {"the first bytes again", a, kNew},
      {"truncated", a.substr(0, a.size() - 1), kNew},
      {"the first bytes after a failed decoding", a, kNew},
      {"unreadable", std::nullopt, kNew},
      {"the first bytes after a failed read", a, kNew},
  };
  // Starts null, so the first step counts as new. Holding the old snapshot also keeps its memory
  // in use, so a new snapshot can't land on the same address and look like the old one.
  std::shared_ptr<const Snapshot> previous;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Clears either a file or the directory left by an earlier step. Each file is therefore
    // created anew, and only its bytes can tell the feed that nothing changed.
    fs::remove_all(path);
    if (step.file) {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << *step.file;
    } else {
      // Reading a directory as a file fails for every user, whereas withdrawn permissions would
      // not stop root.
      fs::create_directory(path);
    }
    absl::StatusOr<std::shared_ptr<const Snapshot>> got = feed.Current();
    // A feed made just for this step has nothing kept, so it shows what the right answer is. The
    // long-lived feed must agree with it in success, in error and in content.
    absl::StatusOr<std::shared_ptr<const Snapshot>> fresh =
        ScheduleFeed(store::NewScheduleStorage(path), {}).Current();
    ASSERT_EQ(got.ok(), fresh.ok());
    if (!got.ok()) {
      EXPECT_EQ(got.status(), fresh.status());
      // `previous` stays at the last good snapshot. When the first bytes return after a failure,
      // they must give a different object from that one, which proves that the failure dropped
      // what was kept.
      continue;
    }
    // The tag comes from the file's bytes, not from the rendered JSON.
    EXPECT_EQ((*got)->etag, EntityTag(*step.file));
    EXPECT_EQ((*got)->json.body, (*fresh)->json.body);
    EXPECT_EQ((*got)->json.gzip, (*fresh)->json.gzip);
    if (step.shares == kSame) {
      // Compares the pointers, not the contents: the same object has to be handed out again.
      EXPECT_EQ(*got, previous);
    } else {
      EXPECT_NE(*got, previous);
      EXPECT_EQ((*got)->ics.body, (*fresh)->ics.body);
    }
    previous = *got;
  }
}

TEST_F(WallTest, ScheduleJSONWithEntityTagAndConditionalRequests) {
  Write(Schedule("Концерт"));
  Start();
  std::optional<RawResponse> r = Get("/schedule.json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The whole body is pinned. The file's bare array is wrapped in "days", and its snake_case keys
  // come out in camelCase.
  EXPECT_EQ(r->body,
            "{\"days\":[{\"date\":\"2025-03-08T00:00:00+03:00\",\"performances\":[{"
            "\"timeCollection\":\"17:00\",\"timeStart\":\"18:30\",\"place\":\"ДК\",\"name\":"
            "\"Концерт\",\"numbers\":[{\"name\":\"Калинка\"}],\"costumes\":\"\"}]}]}");
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
  // All returns every header of that name, so a second Cache-Control line would fail here.
  EXPECT_EQ(r->All("Cache-Control"), std::vector<std::string>{"no-cache"});
  EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), "*");
  ASSERT_TRUE(r->Header("Last-Modified"));
  const std::string etag = r->Header("ETag").value_or("");
  EXPECT_THAT(etag, ::testing::MatchesRegex("\"[0-9a-f]{32}\""));

  struct Case {
    std::string headers;
    int status;
  };
  // The second case passes because If-None-Match takes a list and compares weakly, so W/ before
  // the tag makes no difference. In the last case the date alone would give 304, but a present
  // If-None-Match takes precedence and its tag doesn't match.
  const Case cases[] = {
      {"If-None-Match: " + etag + "\r\n", 304},
      {"If-None-Match: \"x\", W/" + etag + "\r\n", 304},
      {"If-None-Match: \"x\"\r\n", 200},
      {"If-Modified-Since: " + *r->Header("Last-Modified") + "\r\n", 304},
      {"If-None-Match: \"x\"\r\nIf-Modified-Since: " + *r->Header("Last-Modified") + "\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    std::optional<RawResponse> again = Get("/schedule.json", c.headers);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, c.status);
    EXPECT_EQ(again->Header("ETag"), etag);
    if (c.status == 304) {
      EXPECT_EQ(again->body, "");
      // A 304 has no body and here announces no length, yet it keeps the cross-origin header,
      // without which a browser would withhold the reply from a page of another origin.
      EXPECT_EQ(again->Header("Content-Length"), std::nullopt);
      EXPECT_EQ(again->Header("Access-Control-Allow-Origin"), "*");
    }
  }

  std::optional<RawResponse> head = Get("/schedule.json", "", "HEAD");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // HEAD must announce the length that the GET body had.
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(r->body.size()));
  EXPECT_EQ(head->Header("ETag"), etag);

  // The same bytes written again keep the tag; other bytes change it.
  Write(Schedule("Концерт"));
  // No wait separates the write from the request, so the handler has to look at the file itself
  // and not rely on the next poll.
  EXPECT_EQ(Get("/schedule.json")->Header("ETag"), etag);
  Write(Schedule("Бал"));
  r = Get("/schedule.json", "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->Header("ETag"), etag);
  EXPECT_THAT(r->body, HasSubstr("Бал"));
}

// A cross-origin page that sends If-None-Match itself causes a preflight, so OPTIONS must allow
// that header. For other methods, the Allow header of the 405 lists OPTIONS too, while the
// preflight's own list names only GET and HEAD.
TEST_F(WallTest, PreflightAndOtherMethods) {
  Write(Schedule("Концерт"));
  Start();
  for (const char* target : {"/schedule.json", "/schedule.ics"}) {
    SCOPED_TRACE(target);
    std::optional<RawResponse> r =
        Get(target,
            "Origin: http://127.0.0.2:9\r\nAccess-Control-Request-Method: GET\r\n"
            "Access-Control-Request-Headers: if-none-match\r\n",
            "OPTIONS");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r->Header("Access-Control-Allow-Methods"), "GET, HEAD");
    EXPECT_THAT(r->Header("Access-Control-Allow-Headers").value_or(""), HasSubstr("If-None-Match"));
    EXPECT_EQ(r->Header("Content-Length"), std::nullopt);

    r = Get(target, "Content-Length: 0\r\n", "POST");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);
    EXPECT_EQ(r->Header("Allow"), "GET, HEAD, OPTIONS");
  }
  EXPECT_EQ(Get("/events", "", "POST")->status, 405);
  EXPECT_EQ(Get("/", "", "DELETE")->status, 405);
  // HEAD of the stream: its headers, then the end.
  std::optional<RawResponse> head = Get("/events", "", "HEAD");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  // A HEAD request must not leave a subscriber behind, as it would take up a place in the hub.
  EXPECT_EQ(wall_->hub().size(), 0u);
}

// The event starts at the gathering and ends two hours after the curtain: 17:00+03:00 is 14:00Z,
// and 18:30 plus two hours is 20:30+03:00, or 17:30Z.
TEST_F(WallTest, CalendarFeed) {
  Write(Schedule("Концерт"));
  Start();
  std::optional<RawResponse> r = Get("/schedule.ics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Type"), "text/calendar; charset=utf-8");
  EXPECT_THAT(r->body, StartsWith("BEGIN:VCALENDAR\r\n"));
  EXPECT_THAT(r->body, HasSubstr("SUMMARY:Концерт\r\n"));
  // Gathering at 17:00 and curtain at 18:30 in Moscow, two hours of it.
  EXPECT_THAT(r->body, HasSubstr("DTSTART:20250308T140000Z\r\nDTEND:20250308T173000Z\r\n"));
  const std::string etag = r->Header("ETag").value_or("");
  EXPECT_EQ(Get("/schedule.ics", "If-None-Match: " + etag + "\r\n")->status, 304);
}

// Covers two failures: first there is no file at all, then the file is valid JSON whose date is a
// number where a string belongs. Both must give the same message.
TEST_F(WallTest, UnreadableScheduleIsAnErrorForDataAndANoticeOnThePage) {
  Start();
  std::optional<RawResponse> r = Get("/schedule.json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // Neither the store's text with the path nor the decoder's reaches people.
  EXPECT_EQ(r->body, "{\"code\":5,\"message\":\"the schedule cannot be read\",\"details\":[]}");
  Write("[{\"date\":1}]");
  r = Get("/schedule.ics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_THAT(r->body, HasSubstr("\"message\":\"the schedule cannot be read\""));
  // The page still answers 200 with a null schedule and tag, so a screen that loads it during a
  // failure gets a working page and not an error.
  r = Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_THAT(r->body, HasSubstr("{\"schedule\":null,\"etag\":null,\"status\":{"));
}

TEST_F(WallTest, PageCarriesItsScriptStyleAndData) {
  // The name tries to close the script element that holds the page's data. It contains nothing
  // that JSON requires to be escaped, so the file itself stays valid.
  Write(Schedule("Концерт </script><b>"));
  // This is 2025-03-08T12:05:09Z. The pattern for "imported" below accepts either Z or a numeric
  // offset after the time.
  SetImport({.last_success = absl::FromUnixSeconds(1741435509)});
  Start();
  std::optional<RawResponse> r = Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(r->Header("Content-Security-Policy").value_or(""), HasSubstr("default-src 'none'"));
  // Its one image, the QR code, comes from its own origin.
  EXPECT_THAT(r->Header("Content-Security-Policy").value_or(""), HasSubstr("img-src 'self';"));
  EXPECT_THAT(r->body, StartsWith("<!DOCTYPE html>"));
  // A placeholder replaced by nothing would pass these checks too, so the positive ones between
  // and after them look for a piece of the real script and style.
  EXPECT_THAT(r->body, Not(HasSubstr("/*DATA*/")));
  EXPECT_THAT(r->body, Not(HasSubstr("/*SCRIPT*/")));
  EXPECT_THAT(r->body, Not(HasSubstr("/*PAGING*/")));
  EXPECT_THAT(r->body, HasSubstr("const wallPaging = "));
  EXPECT_THAT(r->body, Not(HasSubstr("/*STYLE*/")));
  EXPECT_THAT(r->body, HasSubstr("new EventSource('events')"));
  EXPECT_THAT(r->body, HasSubstr("font-family: \"DejaVu Sans\""));
  // Text from the sheet cannot end the data's script element.
  EXPECT_THAT(r->body, HasSubstr("Концерт \\u003c/script\\u003e\\u003cb\\u003e"));
  EXPECT_THAT(r->body, Not(HasSubstr("Концерт </script>")));
  EXPECT_THAT(r->body,
              ::testing::ContainsRegex("\"imported\":\"2025-03-08T[0-9:]{8}([+-][0-9:]{5}|Z)\""));
  EXPECT_THAT(r->body, HasSubstr("\"failing\":false"));
  // The page counts its notice of a stale schedule in import periods.
  EXPECT_THAT(r->body, HasSubstr("\"period_seconds\":15,"));
}

// An event-stream client: the reply's bytes as they come.
class Stream {
 public:
  // Sends the request and reads nothing yet; the reply is gathered by WaitFor.
  Stream(int port, const std::string& headers = "") : c_(port) {
    c_.Send("GET /events HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n");
  }
  // Reads until the bytes received hold `text` `count` times, or a generous deadline passes.
  bool WaitFor(std::string_view text, size_t count = 1) {
    // Fixed once for the whole call, so a stream that keeps sending other data can't extend the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      // Checked before reading, and over everything received since the connection opened. An event
      // that has already come satisfies it at once, so to wait for a further one the caller passes
      // a count above the present Count.
      if (Count(text) >= count) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{c_.fd(), POLLIN, 0};
      // Zero means that the deadline passed and a negative value an error; both end the wait as
      // not found.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[65536];
      ssize_t n = ::recv(c_.fd(), buf, sizeof buf, 0);
      if (n <= 0) return Count(text) >= count;
      // The bytes are kept raw, reply head and chunk sizes included. A text split between two
      // chunks would therefore not be found.
      data_.append(buf, static_cast<size_t>(n));
    }
  }
  // The search resumes one byte after each match, so overlapping matches count separately.
  size_t Count(std::string_view text) const {
    size_t n = 0;
    for (size_t at = data_.find(text); at != std::string::npos; at = data_.find(text, at + 1)) ++n;
    return n;
  }
  const std::string& data() const { return data_; }
  void Close() { c_.Close(); }

 private:
  RawConnection c_;
  std::string data_;
};

TEST_F(WallTest, EventsFollowTheFileAndTheImport) {
  Write(Schedule("Первый"));
  // A short keep-alive period lets the idle comment at the end of the test arrive soon.
  Start({.keep_alive = std::chrono::milliseconds(200)});
  Stream s(server_->port());
  // The status follows the schedule in the opening events, so once it is here the first schedule
  // event can be checked without another wait.
  ASSERT_TRUE(s.WaitFor("event: status\n")) << s.data();
  EXPECT_THAT(s.data(), StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(s.data(), HasSubstr("Content-Type: text/event-stream\r\n"));
  EXPECT_THAT(s.data(), HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(s.data(), HasSubstr("retry: 3000\n"));
  EXPECT_THAT(s.data(), HasSubstr("event: schedule\nid: "));
  EXPECT_THAT(s.data(), HasSubstr("data: {\"days\":[{\"date\":\"2025-03-08T00:00:00+03:00\""));
  EXPECT_EQ(s.Count("event: schedule\n"), 1u);

  // A change by hand, then by the store (a new file renamed over the old one).
  Write(Schedule("Второй"));
  // Each change is awaited before the next is made. Two writes within one 50 ms poll could
  // otherwise show as a single event and upset the count of four below.
  ASSERT_TRUE(s.WaitFor("\"name\":\"Второй\"")) << s.data();
  auto storage = store::NewScheduleStorage(path_);
  // A default DateTime is written as 0001-01-01T00:00:00Z, and the absent performances come out as
  // an empty list.
  ASSERT_TRUE(storage->SaveSchedule({{models::DateTime(), std::nullopt}}).ok());
  ASSERT_TRUE(
      s.WaitFor("data: {\"days\":[{\"date\":\"0001-01-01T00:00:00Z\",\"performances\":[]}]}"))
      << s.data();
  // The same bytes again are no change; the next change is the third event after the first.
  ASSERT_TRUE(storage->SaveSchedule({{models::DateTime(), std::nullopt}}).ok());
  Write(Schedule("Третий"));
  ASSERT_TRUE(s.WaitFor("\"name\":\"Третий\"")) << s.data();
  EXPECT_EQ(s.Count("event: schedule\n"), 4u) << s.data();

  // The import's state.
  SetImport({.last_attempt = absl::Now(), .consecutive_failures = 2});
  ASSERT_TRUE(
      s.WaitFor("\"failing\":true,\"failures\":2,\"error\":\"the schedule is not being updated\""))
      << s.data();
  // Idle: a comment keeps the stream open.
  ASSERT_TRUE(s.WaitFor(": keep-alive\n\n")) << s.data();
}

// The keeper's page from the import's status, and a "check" event on the stream when what it
// shows changes (and only then).
TEST_F(WallTest, KeepersPageFollowsTheImport) {
  Write(Schedule("Первый"));
  auto import = status::NewImportStatus();
  Start({.keep_alive = std::chrono::milliseconds(200), .title = "Ансамбль", .check = [import] {
           return import->Get();
         }});
  std::optional<RawResponse> page = Get("/check");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->Header("Cache-Control"), "no-store");
  EXPECT_THAT(page->Header("Content-Security-Policy").value_or(""),
              HasSubstr("default-src 'none'"));
  EXPECT_THAT(page->body, HasSubstr("<title>Проверка таблицы — Ансамбль</title>"));
  EXPECT_THAT(page->body, HasSubstr("Импорта ещё не было"));
  EXPECT_THAT(page->body, HasSubstr("new EventSource('events')"));

  Stream s(server_->port());
  // A new stream gets the keeper's page at once, with "none" as the result before any import.
  ASSERT_TRUE(s.WaitFor("event: check\ndata: {\"result\":\"none\"")) << s.data();
  import->RecordFailure(
      {.time = absl::Now(), .message = "Неизвестный месяц: мартобря", .where = status::Cell {
         .row = 3,
         .column = "ДАТА",
         .text = "31 мартобря"
       }});
  ASSERT_TRUE(s.WaitFor("event: check\ndata: {\"result\":\"failed\"")) << s.data();
  // On the stream the HTML travels inside a JSON string, so its quotes are escaped. On the page
  // itself the same cell has plain quotes.
  EXPECT_THAT(s.data(), HasSubstr(R"(<td class=\"row\">3</td>)"));
  EXPECT_THAT(Get("/check")->body, HasSubstr("<td class=\"row\">3</td>"));
  // While the status stays the same, the stream idles: no check event is sent again.
  const size_t checks = s.Count("event: check\n");
  // Asks for two keep-alives beyond those already received. At 200 ms apart and with a 50 ms poll,
  // the wall has had several chances to send a needless check event by then.
  ASSERT_TRUE(s.WaitFor(": keep-alive\n\n", s.Count(": keep-alive\n\n") + 2)) << s.data();
  EXPECT_EQ(s.Count("event: check\n"), checks) << s.data();
  import->RecordSuccess(absl::Now());
  ASSERT_TRUE(s.WaitFor("event: check\ndata: {\"result\":\"ok\"")) << s.data();
}

TEST_F(WallTest, ReconnectingClientThatHasTheScheduleGetsOnlyTheStatus) {
  Write(Schedule("Первый"));
  Start();
  const std::string etag = Get("/schedule.json")->Header("ETag").value_or("");
  // The event id is the entity tag without its surrounding quotes, so the first and last
  // characters are cut: 34 characters become 32.
  Stream s(server_->port(), "Last-Event-ID: " + etag.substr(1, etag.size() - 2) + "\r\n");
  ASSERT_TRUE(s.WaitFor("event: status\n")) << s.data();
  // The schedule would have come before the status, so its absence is certain by now.
  EXPECT_EQ(s.Count("event: schedule\n"), 0u);
}

TEST_F(WallTest, BoundedSubscribersAndNothingKeptForClosedStreams) {
  Write(Schedule("Первый"));
  Start({.max_subscribers = 2});
  auto a = std::make_unique<Stream>(server_->port());
  Stream b(server_->port());
  // Waiting for the first events of both streams ensures that both are subscribed before the hub
  // is counted.
  ASSERT_TRUE(a->WaitFor("event: status\n"));
  ASSERT_TRUE(b.WaitFor("event: status\n"));
  EXPECT_EQ(wall_->hub().size(), 2u);
  std::optional<RawResponse> full = Get("/events");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 503);
  EXPECT_EQ(full->Header("Retry-After"), "30");

  a->Close();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The server learns of the closed connection on its own thread some time later, so the count is
  // polled until it falls to one or the deadline passes.
  while (wall_->hub().size() != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(wall_->hub().size(), 1u);
  // The freed place must be usable again: with two streams open, one more had been refused.
  Stream c(server_->port());
  ASSERT_TRUE(c.WaitFor("event: status\n")) << c.data();
  EXPECT_EQ(wall_->hub().size(), 2u);
}

TEST_F(WallTest, CalendarOfChosenNumbers) {
  Write(
      "[{\"date\":\"2025-03-08T00:00:00+03:00\",\"performances\":["
      "{\"time_collection\":\"\",\"time_start\":\"18:30\",\"place\":\"\",\"name\":\"Один\","
      "\"numbers\":[{\"name\":\"Калинка\"}],\"costumes\":\"\"},"
      "{\"time_collection\":\"\",\"time_start\":\"19:30\",\"place\":\"\",\"name\":\"Два\","
      "\"numbers\":[{\"name\":\"Барыня\"}],\"costumes\":\"\"}]}]");
  Start();
  std::optional<RawResponse> all = Get("/schedule.ics");
  ASSERT_TRUE(all);
  const std::string etag = all->Header("ETag").value_or("");
  // The encoded queries are "калинка" and " БАРЫНЯ " with "калинка", so names match regardless of
  // case and surrounding spaces, and several choices add up. A choice that matches nothing gives
  // an empty calendar with status 200, while an empty `number` counts as no choice.
  struct Case {
    std::string query;
    std::vector<std::string> names;
    bool whole;  // no choice: the whole calendar
  } cases[] = {
      {"", {"Один", "Два"}, true},
      {"?number=%D0%BA%D0%B0%D0%BB%D0%B8%D0%BD%D0%BA%D0%B0", {"Один"}, false},
      {"?number=+%D0%91%D0%90%D0%A0%D0%AB%D0%9D%D0%AF+&number=%D0%BA%D0%B0%D0%BB%D0%B8%D0%BD%D0%BA%"
       "D0%B0",
       {"Один", "Два"},
       false},
      {"?number=nobody", {}, false},
      {"?number=", {"Один", "Два"}, true},
  };
  std::set<std::string> tags;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::optional<RawResponse> r = Get("/schedule.ics" + c.query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    std::vector<std::string> names;
    for (size_t at = r->body.find("SUMMARY:"); at != std::string::npos;
         at = r->body.find("SUMMARY:", at + 1)) {
      // Takes what stands between the 8 bytes of "SUMMARY:" and the end of the line. This works
      // because the names are short: iCalendar folds long lines.
      names.push_back(r->body.substr(at + 8, r->body.find("\r\n", at) - at - 8));
    }
    EXPECT_EQ(names, c.names);
    const std::string tag = r->Header("ETag").value_or("");
    tags.insert(tag);
    EXPECT_EQ(tag == etag, c.whole);
    std::optional<RawResponse> again =
        Get("/schedule.ics" + c.query, "If-None-Match: " + tag + "\r\n");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304);
  }
  // The five queries give four tags, because the empty query and "?number=" both return the whole
  // calendar.
  EXPECT_EQ(tags.size(), 4u);  // every choice has a tag of its own; no choice is the whole
}

TEST_F(WallTest, GzipOncePerVersionWithATagPerEncoding) {
  Write(Schedule("Концерт"));
  // Time stands still, so nothing the page derives from the clock can differ between the plain and
  // compressed requests whose bodies are compared.
  clock::FakeClock clock(absl::FromUnixSeconds(1741435509));
  Start({.clock = &clock});
  for (const std::string target : {"/schedule.json", "/schedule.ics", "/schedule.ics?number=x"}) {
    SCOPED_TRACE(target);
    std::optional<RawResponse> plain = Get(target);
    std::optional<RawResponse> gz = Get(target, "Accept-Encoding: gzip, deflate, br\r\n");
    ASSERT_TRUE(plain && gz);
    EXPECT_EQ(plain->Header("Content-Encoding"), std::nullopt);
    // The uncompressed reply needs Vary as well, or a shared cache could hand it out without
    // regard to what the client accepts.
    EXPECT_EQ(plain->Header("Vary"), "Accept-Encoding");
    EXPECT_EQ(gz->Header("Content-Encoding"), "gzip");
    EXPECT_EQ(gz->Header("Vary"), "Accept-Encoding");
    EXPECT_EQ(gz->Header("Content-Type"), plain->Header("Content-Type"));
    bool complete = false;
    EXPECT_EQ(Gunzip(gz->body, &complete), plain->body);
    EXPECT_TRUE(complete);
    const std::string tag = plain->Header("ETag").value_or("");
    const std::string gz_tag = gz->Header("ETag").value_or("");
    // The suffix goes inside the quotes: the closing quote is cut off and -gzip" is added, so "ab"
    // becomes "ab-gzip".
    EXPECT_EQ(gz_tag, tag.substr(0, tag.size() - 1) + "-gzip\"");
    // Each tag names its own encoding.
    EXPECT_EQ(Get(target, "Accept-Encoding: gzip\r\nIf-None-Match: " + gz_tag + "\r\n")->status,
              304);
    EXPECT_EQ(Get(target, "Accept-Encoding: gzip\r\nIf-None-Match: " + tag + "\r\n")->status, 200);
    EXPECT_EQ(Get(target, "If-None-Match: " + gz_tag + "\r\n")->status, 200);
    EXPECT_EQ(Get(target, "If-None-Match: " + tag + "\r\n")->status, 304);
    // The same bytes: the compressed body is made once.
    EXPECT_EQ(Get(target, "Accept-Encoding: gzip\r\n")->body, gz->body);
  }

  // The page: the same bytes as without gzip, the data and the status included.
  std::optional<RawResponse> page = Get("/");
  std::optional<RawResponse> page_gz = Get("/", "Accept-Encoding: gzip\r\n");
  ASSERT_TRUE(page && page_gz);
  EXPECT_EQ(page_gz->Header("Content-Encoding"), "gzip");
  EXPECT_EQ(page_gz->Header("Vary"), "Accept-Encoding");
  bool complete = false;
  EXPECT_EQ(Gunzip(page_gz->body, &complete), page->body);
  EXPECT_TRUE(complete);
  EXPECT_LT(page_gz->body.size(), page->body.size() / 2);

  // The event stream: one member that never ends, each event readable as it comes.
  Stream s(server_->port(), "Accept-Encoding: gzip\r\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string events;
  while (events.find("event: status\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    // Waits for one more line end than has been received, so each round brings new bytes. The
    // result isn't needed, since the outer loop has its own deadline.
    s.WaitFor("\r\n", s.Count("\r\n") + 1);
    const size_t body = s.data().find("\r\n\r\n");
    if (body == std::string::npos) continue;
    // De-chunk what has come.
    std::string gz;
    // Starts after the blank line that ends the head. A chunk is a hexadecimal size, CRLF, that
    // many bytes and CRLF: for "1a" n is 26, and the next chunk starts 28 bytes after the data
    // begins. An incomplete chunk ends the pass and is tried again next round, when gz is rebuilt
    // from the start.
    for (size_t at = body + 4; at < s.data().size();) {
      const size_t eol = s.data().find("\r\n", at);
      if (eol == std::string::npos) break;
      const size_t n = std::stoul(s.data().substr(at, eol - at), nullptr, 16);
      if (eol + 2 + n > s.data().size()) break;
      gz.append(s.data(), eol + 2, n);
      at = eol + 2 + n + 2;
    }
    // Completeness isn't asked for, because the member stays open as long as the stream does.
    events = Gunzip(gz);
  }
  EXPECT_THAT(s.data(), HasSubstr("Content-Encoding: gzip\r\n"));
  EXPECT_THAT(events, StartsWith("retry: 3000\n\nevent: schedule\nid: "));
  EXPECT_THAT(events, HasSubstr("event: status\n"));
}

// Without a journal nothing of changes shows; with one, its sets come as JSON and Atom with their
// tags, a "changes" event follows its version, the page carries the day's sets and the calendar
// its revisions.
TEST_F(WallTest, ChangesOnlyWithAJournal) {
  Write(Schedule("Концерт"));
  Start();
  for (const char* target : {"/changes.json", "/changes.atom"}) {
    // Compared with the reply for an unknown path, so the feeds must be absent and not just empty.
    EXPECT_EQ(Get(target)->status, Get("/nowhere")->status) << target;
  }
  const std::string page = Get("/")->body;
  EXPECT_THAT(page, Not(HasSubstr("\"changes\":")));
  EXPECT_THAT(page, HasSubstr("<link rel=\"apple-touch-icon\" href=\"icon.png\">\n<style>"));
  const std::optional<RawResponse> ics = Get("/schedule.ics");
  EXPECT_THAT(ics->body, Not(HasSubstr("SEQUENCE")));
  // Without a journal the calendar depends on the file alone and shares the JSON's tag.
  EXPECT_EQ(ics->Header("ETag"), Get("/schedule.json")->Header("ETag"));
  Stream s(server_->port());
  ASSERT_TRUE(s.WaitFor("event: status\n"));
  EXPECT_EQ(s.Count("event: changes\n"), 0u);
}

TEST_F(WallTest, ChangesFromTheJournal) {
  Write(Schedule("Концерт"));
  clock::FakeClock clock(absl::FromUnixSeconds(1741435509));
  std::mutex mu;
  auto view = std::make_shared<const changes::JournalView>();
  auto record = [&](std::uint64_t id, absl::Time at, std::string after) {
    // Published views are never changed: a copy is extended and then put in place of the old one,
    // so a reader holding the earlier view is undisturbed. Reading *view here needs no lock, as
    // only this thread replaces it.
    auto next = std::make_shared<changes::JournalView>(*view);
    next->version = id;
    next->sets.push_back(
        {.id = id,
         .at = at,
         .changes = {{.kind = changes::Kind::kChanged,
                      .performance = {.date = "2025-03-08", .name = "Концерт", .place = "ДК"},
                      .fields = {{.field = changes::Field::kTimeCollection,
                                  .before = "17:00",
                                  .after = std::move(after)}}}}});
    // The key is made from the same date, name and place that Schedule writes, which is how the
    // calendar finds the revision of its event. The set's id serves as the sequence number.
    next->performances[next->sets.back().changes[0].performance.Key()] = {
        .sequence = static_cast<int>(id), .last_modified = at};
    std::lock_guard lock(mu);
    view = std::move(next);
  };
  // Two days ago: in the feeds, no longer on the page.
  record(1, clock.WallNow() - absl::Hours(48), "16:00");
  Start({.clock = &clock, .title = "Чайки", .changes = [&] {
           std::lock_guard lock(mu);
           return view;
         }});

  std::optional<RawResponse> json = Get("/changes.json");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->status, 200);
  EXPECT_EQ(json->Header("Content-Type"), "application/json");
  EXPECT_EQ(json->Header("Access-Control-Allow-Origin"), "*");
  // The fake clock stands at 2025-03-08T12:05:09Z, so 48 hours earlier is the same time on 6
  // March.
  EXPECT_THAT(json->body, StartsWith("{\"version\":1,\"sets\":[{\"id\":1,\"time\":\"2025-03-06T"));
  std::optional<RawResponse> atom = Get("/changes.atom");
  ASSERT_TRUE(atom);
  EXPECT_EQ(atom->Header("Content-Type"), "application/atom+xml");
  EXPECT_THAT(atom->body, HasSubstr("<id>http://x/changes.atom</id>"));
  EXPECT_THAT(atom->body, HasSubstr("<title>Концерт: сбор 17:00 → 16:00</title>"));
  for (const char* target : {"/changes.json", "/changes.atom"}) {
    SCOPED_TRACE(target);
    const std::optional<RawResponse> r = Get(target);
    const std::string tag = r->Header("ETag").value_or("");
    EXPECT_THAT(tag, ::testing::MatchesRegex("\"[0-9a-f]{32}\""));
    EXPECT_EQ(Get(target, "If-None-Match: " + tag + "\r\n")->status, 304);
    EXPECT_EQ(Get(target, "If-Modified-Since: " + *r->Header("Last-Modified") + "\r\n")->status,
              304);
    bool complete = false;
    EXPECT_EQ(Gunzip(Get(target, "Accept-Encoding: gzip\r\n")->body, &complete), r->body);
    EXPECT_EQ(Get(target, "", "OPTIONS")->status, 204);
  }
  const std::string page = Get("/")->body;
  // The version is given even when the only set is too old to show, so the page knows where it
  // stands.
  EXPECT_THAT(page, HasSubstr("\"changes\":{\"version\":1,\"sets\":[]},\"status\":"));
  // Feed readers find the feed from the page.
  EXPECT_THAT(page, HasSubstr("<link rel=\"alternate\" type=\"application/atom+xml\" "
                              "href=\"changes.atom\" title=\"Чайки — изменения\">"));
  std::optional<RawResponse> ics = Get("/schedule.ics");
  EXPECT_THAT(ics->body, HasSubstr("SEQUENCE:1\r\nLAST-MODIFIED:20250306T120509Z\r\n"));
  const std::string ics_tag = ics->Header("ETag").value_or("");

  Stream s(server_->port());
  ASSERT_TRUE(s.WaitFor("event: changes\ndata: {\"version\":1,\"sets\":[]}\n\n")) << s.data();
  // A new set: an event, and the calendar and the feeds follow.
  record(2, clock.WallNow() - absl::Minutes(5), "16:30");
  ASSERT_TRUE(s.WaitFor("event: changes\ndata: {\"version\":2,\"sets\":[{\"id\":2,")) << s.data();
  EXPECT_EQ(s.Count("event: changes\n"), 2u);
  EXPECT_EQ(
      Get("/changes.json", "If-None-Match: " + json->Header("ETag").value_or("") + "\r\n")->status,
      200);
  // The schedule file has not changed, so the new tag must come from the journal.
  EXPECT_EQ(Get("/schedule.ics", "If-None-Match: " + ics_tag + "\r\n")->status, 200);
  EXPECT_THAT(Get("/schedule.ics")->body, HasSubstr("SEQUENCE:2\r\n"));
  EXPECT_THAT(Get("/schedule.ics?number=%D0%BA%D0%B0%D0%BB%D0%B8%D0%BD%D0%BA%D0%B0")->body,
              HasSubstr("SEQUENCE:2\r\n"));
  EXPECT_THAT(Get("/")->body, HasSubstr("\"changes\":{\"version\":2,\"sets\":[{\"id\":2,"));
}

TEST_F(WallTest, TitleManifestIconsAndQRCode) {
  Write(Schedule("Концерт"));
  Start({.title = "Чайки <& \"Ко\">"});
  std::optional<RawResponse> page = Get("/");
  ASSERT_TRUE(page);
  EXPECT_THAT(
      page->body,
      HasSubstr("<title>Чайки &lt;&amp; &quot;Ко&quot;&gt;</title>\n"
                "<meta name=\"stage-wall-title\" content=\"Чайки &lt;&amp; &quot;Ко&quot;&gt;\">"));
  EXPECT_THAT(page->body, HasSubstr("<link rel=\"manifest\" href=\"manifest.webmanifest\">"));
  EXPECT_THAT(page->Header("Content-Security-Policy").value_or(""),
              HasSubstr("img-src 'self'; manifest-src 'self'"));

  std::optional<RawResponse> manifest = Get("/manifest.webmanifest");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->Header("Content-Type"), "application/manifest+json");
  EXPECT_THAT(manifest->body, StartsWith("{\"name\":\"Чайки \\u003c\\u0026 \\\"Ко\\\"\\u003e\""));
  EXPECT_THAT(manifest->body, HasSubstr("\"src\":\"icon.png\",\"type\":\"image/png\""));

  struct Asset {
    const char* path;
    const char* type;
    // A view with an explicit length is needed for the icon, whose first byte is zero. Taken as a
    // C string, the prefix would be empty and match any body.
    std::string_view magic;
  } assets[] = {
      {"/icon.svg", "image/svg+xml", "<svg"},
      {"/icon.png", "image/png", "\x89PNG\r\n\x1a\n"},
      {"/favicon.ico", "image/x-icon", std::string_view("\0\0\1\0", 4)},
  };
  for (const Asset& a : assets) {
    SCOPED_TRACE(a.path);
    std::optional<RawResponse> r = Get(a.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Content-Type"), a.type);
    EXPECT_THAT(r->body, StartsWith(a.magic));
  }

  std::optional<RawResponse> qr = Get("/qr.svg?number=a");
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->status, 200);
  EXPECT_EQ(qr->Header("Content-Type"), "image/svg+xml");
  // The code holds the page's address, built from the request's Host header and its query.
  EXPECT_EQ(qr->body, QRCodeSVG("http://x/?number=a"));
  // Get always sends a Host header, so this request is written by hand. HTTP/1.0 permits leaving
  // the header out, but without it there is no address to encode.
  RawConnection c(server_->port());
  ASSERT_TRUE(c.Send("GET /qr.svg HTTP/1.0\r\n\r\n"));
  std::optional<RawResponse> no_host = c.Read(false);
  ASSERT_TRUE(no_host);
  EXPECT_EQ(no_host->status, 400);
}

}  // namespace
}  // namespace stage_wall::web::wall
