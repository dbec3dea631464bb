// The wall's handlers behind a real HTTP server on an ephemeral loopback port, on a schedule file
// in a temporary directory.
#include "internal/web/wall/wall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/store/service.h"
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

std::string Schedule(std::string_view name) {
  return "[{\"date\":\"2025-03-08T00:00:00+03:00\",\"performances\":[{\"time_collection\":"
         "\"17:00\",\"time_start\":\"18:30\",\"place\":\"ДК\",\"name\":\"" +
         std::string(name) + "\",\"numbers\":[{\"name\":\"Калинка\"}],\"costumes\":\"\"}]}]";
}

class WallTest : public support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    path_ = (dir_ / "schedule.json").string();
  }
  void TearDown() override {
    if (server_) {
      server_->Shutdown();
      serving_.join();
    }
    server_.reset();
    wall_.reset();
    ScratchDirTest::TearDown();
  }

  void Start(WallOptions options = {}) {
    options.poll = std::chrono::milliseconds(50);
    wall_ = std::make_unique<Wall>(
        path_,
        [this] {
          std::lock_guard lock(mu_);
          return state_;
        },
        std::move(options));
    wall_->Start();
    routes_ = NewRouter();
    AddWallRoutes(*routes_, *wall_);
    server_ = std::make_unique<http::HttpServer>("127.0.0.1:0", *routes_,
                                                 http::HttpServerOptions{.threads = 2});
    ASSERT_TRUE(server_->Listen().ok());
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }

  // Writes the file in place, as an editor or a script would.
  void Write(const std::string& bytes) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
  }

  std::optional<RawResponse> Get(const std::string& target, const std::string& headers = "",
                                 const std::string& method = "GET") {
    RawConnection c(server_->port());
    if (!c.Send(method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n")) {
      return std::nullopt;
    }
    return c.Read(method == "HEAD");
  }

  void SetImport(ImportState s) {
    std::lock_guard lock(mu_);
    state_ = std::move(s);
  }

  std::string path_;
  std::mutex mu_;
  ImportState state_;
  std::unique_ptr<Wall> wall_;
  std::unique_ptr<Router> routes_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread serving_;
};

TEST_F(WallTest, ScheduleJSONWithEntityTagAndConditionalRequests) {
  Write(Schedule("Концерт"));
  Start();
  std::optional<RawResponse> r = Get("/schedule.json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body,
            "{\"days\":[{\"date\":\"2025-03-08T00:00:00+03:00\",\"performances\":[{"
            "\"timeCollection\":\"17:00\",\"timeStart\":\"18:30\",\"place\":\"ДК\",\"name\":"
            "\"Концерт\",\"numbers\":[{\"name\":\"Калинка\"}],\"costumes\":\"\"}]}]}");
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
  EXPECT_EQ(r->All("Cache-Control"), std::vector<std::string>{"no-cache"});
  EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), "*");
  ASSERT_TRUE(r->Header("Last-Modified"));
  const std::string etag = r->Header("ETag").value_or("");
  EXPECT_THAT(etag, ::testing::MatchesRegex("\"[0-9a-f]{32}\""));

  struct Case {
    std::string headers;
    int status;
  };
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
      EXPECT_EQ(again->Header("Content-Length"), std::nullopt);
      EXPECT_EQ(again->Header("Access-Control-Allow-Origin"), "*");
    }
  }

  std::optional<RawResponse> head = Get("/schedule.json", "", "HEAD");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(r->body.size()));
  EXPECT_EQ(head->Header("ETag"), etag);

  // The same bytes written again keep the tag; other bytes change it.
  Write(Schedule("Концерт"));
  EXPECT_EQ(Get("/schedule.json")->Header("ETag"), etag);
  Write(Schedule("Бал"));
  r = Get("/schedule.json", "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->Header("ETag"), etag);
  EXPECT_THAT(r->body, HasSubstr("Бал"));
}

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
  EXPECT_EQ(wall_->hub().size(), 0u);
}

TEST_F(WallTest, CalendarFeed) {
  Write(Schedule("Концерт"));
  Start();
  std::optional<RawResponse> r = Get("/schedule.ics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Type"), "text/calendar; charset=utf-8");
  EXPECT_THAT(r->body, StartsWith("BEGIN:VCALENDAR\r\n"));
  EXPECT_THAT(r->body, HasSubstr("SUMMARY:Концерт\r\n"));
  EXPECT_THAT(r->body, HasSubstr("DTSTART:20250308T153000Z\r\n"));
  const std::string etag = r->Header("ETag").value_or("");
  EXPECT_EQ(Get("/schedule.ics", "If-None-Match: " + etag + "\r\n")->status, 304);
}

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
  r = Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_THAT(r->body, HasSubstr("{\"schedule\":null,\"etag\":null,\"status\":{"));
}

TEST_F(WallTest, PageCarriesItsScriptStyleAndData) {
  Write(Schedule("Концерт </script><b>"));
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
  Stream(int port, const std::string& headers = "") : c_(port) {
    c_.Send("GET /events HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n");
  }
  // Reads until the bytes received hold `text` `count` times, or a generous deadline passes.
  bool WaitFor(std::string_view text, size_t count = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      if (Count(text) >= count) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{c_.fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[65536];
      ssize_t n = ::recv(c_.fd(), buf, sizeof buf, 0);
      if (n <= 0) return Count(text) >= count;
      data_.append(buf, static_cast<size_t>(n));
    }
  }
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
  Start({.keep_alive = std::chrono::milliseconds(200)});
  Stream s(server_->port());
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
  ASSERT_TRUE(s.WaitFor("\"name\":\"Второй\"")) << s.data();
  auto storage = store::NewScheduleStorage(path_);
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

TEST_F(WallTest, ReconnectingClientThatHasTheScheduleGetsOnlyTheStatus) {
  Write(Schedule("Первый"));
  Start();
  const std::string etag = Get("/schedule.json")->Header("ETag").value_or("");
  Stream s(server_->port(), "Last-Event-ID: " + etag.substr(1, etag.size() - 2) + "\r\n");
  ASSERT_TRUE(s.WaitFor("event: status\n")) << s.data();
  EXPECT_EQ(s.Count("event: schedule\n"), 0u);
}

TEST_F(WallTest, BoundedSubscribersAndNothingKeptForClosedStreams) {
  Write(Schedule("Первый"));
  Start({.max_subscribers = 2});
  auto a = std::make_unique<Stream>(server_->port());
  Stream b(server_->port());
  ASSERT_TRUE(a->WaitFor("event: status\n"));
  ASSERT_TRUE(b.WaitFor("event: status\n"));
  EXPECT_EQ(wall_->hub().size(), 2u);
  std::optional<RawResponse> full = Get("/events");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 503);
  EXPECT_EQ(full->Header("Retry-After"), "30");

  a->Close();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (wall_->hub().size() != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(wall_->hub().size(), 1u);
  Stream c(server_->port());
  ASSERT_TRUE(c.WaitFor("event: status\n")) << c.data();
  EXPECT_EQ(wall_->hub().size(), 2u);
}

}  // namespace
}  // namespace stage_wall::web::wall
