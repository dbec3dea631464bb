// The built service's two optional listeners, the people's (STAGE_WALL_WEB_ADDR) and the
// operator's (STAGE_WALL_ADMIN_ADDR): off unless set, their routes when on, a listener that cannot
// open leaving the rest of the service as it is, and nothing of the sheet's link, the spreadsheet
// service or the schedule file's path on the people's.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/changes/journal_file.h"
#include "tests/gateway/raw_http.h"
#include "tests/support/child.h"
#include "tests/support/fake_sheets.h"
#include "tests/support/fixtures.h"
#include "tests/support/prometheus.h"
#include "tests/support/settings.h"

namespace stage_wall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gateway::testing::RawConnection;
using gateway::testing::RawResponse;
using support::Child;
using support::WithoutImportFailures;

constexpr char kGrpcLine[] = "Serving gRPC on 0.0.0.0:8080";
constexpr char kGatewayLine[] = "Serving gRPC-Gateway on http://0.0.0.0:8090";
constexpr uint16_t kWebPort = 8070;
constexpr uint16_t kAdminPort = 8071;

// Opens a new connection for every request. It gives nullopt when nothing accepts the connection
// or the request cannot be sent, which lets PingGateway use it for polling.
std::optional<RawResponse> Get(uint16_t port, std::string_view target) {
  RawConnection c(port);
  if (!c.ok()) return std::nullopt;
  if (!c.Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n")) {
    return std::nullopt;
  }
  return c.Read();
}

// Whether anything accepts connections on ::1 at `port`.
bool ListensOnV6Loopback(uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  // A machine without IPv6 sockets gives the same answer as a port that nobody listens on.
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  addr.sin6_addr = in6addr_loopback;
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

// promtool's verdict on a metrics page, where Debian's prometheus package is installed: "" when it
// has nothing to say, nullopt when promtool is missing.
std::optional<std::string> Promtool(const fs::path& dir, const std::string& page) {
  if (!fs::exists("/usr/bin/promtool")) return std::nullopt;
  // The stream is a temporary, closed at the end of the statement, so the page is complete on disk
  // before the shell reads it.
  std::ofstream(dir / "metrics.txt") << page;
  // The shell adds the exit code as a last line and merges stderr into stdout. A silent success is
  // therefore exactly "rc=0\n"; a warning with exit code 0 still leaves text in front of it and is
  // returned whole.
  std::string command = "/usr/bin/promtool check metrics < '" + (dir / "metrics.txt").string() +
                        "' 2>&1; echo \"rc=$?\"";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out == "rc=0\n" ? "" : out;
}

// An event stream of the people's listener: the reply's bytes as they come.
class EventStream {
 public:
  explicit EventStream(uint16_t port) : c_(port) {
    c_.Send("GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n");
  }
  // Reads until the bytes received hold `text` `count` times, or a generous deadline passes.
  bool WaitFor(std::string_view text, size_t count = 1) {
    for (auto until = std::chrono::steady_clock::now() + 10s; Count(text) < count;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{c_.fd(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[65536];
      ssize_t n = ::recv(c_.fd(), buf, sizeof buf, 0);
      if (n <= 0) return false;
      data_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  size_t Count(std::string_view text) const {
    size_t n = 0;
    for (size_t at = data_.find(text); at != std::string::npos; at = data_.find(text, at + 1)) ++n;
    return n;
  }
  const std::string& data() const { return data_; }

 private:
  RawConnection c_;
  std::string data_;
};

// The gateway answers /ping once its port is open (its line comes just before that).
std::optional<RawResponse> PingGateway() {
  std::optional<RawResponse> ping;
  // Any reply ends the wait, whatever its status, so callers check the content themselves. After
  // ten seconds without one the result is nullopt.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !ping && std::chrono::steady_clock::now() < until;) {
    ping = Get(8090, "/ping");
    if (!ping) std::this_thread::sleep_for(50ms);
  }
  return ping;
}

class WebProcessTest : public support::ScratchDirTest {
 protected:
  void SetUp() override {
    for (uint16_t port : {uint16_t{8080}, uint16_t{8090}, kWebPort, kAdminPort}) {
      if (!support::PortFree(port)) GTEST_SKIP() << "another process holds port " << port;
    }
    ScratchDirTest::SetUp();
  }

  // The service with STAGE_WALL_WEB_ADDR and STAGE_WALL_ADMIN_ADDR set so (nullopt: unset).
  std::unique_ptr<Child> Start(std::optional<std::string> web_addr,
                               std::optional<std::string> admin_addr) {
    return std::make_unique<Child>(
        STAGE_WALL_BINARY, std::vector<std::string>{}, dir_,
        Child::Env{{"SCHEDULE_FILENAME", (dir_ / "schedule.json").string()},
                   {"STAGE_WALL_WEB_ADDR", std::move(web_addr)},
                   {"STAGE_WALL_ADMIN_ADDR", std::move(admin_addr)}});
  }
};

TEST_F(WebProcessTest, OffByDefault) {
  for (std::optional<std::string> unset :
       {std::optional<std::string>(), std::optional(std::string())}) {
    SCOPED_TRACE(unset ? "empty" : "unset");
    std::unique_ptr<Child> p = Start(unset, unset);
    ASSERT_TRUE(p->WaitFor(std::string(kGatewayLine) + "\n")) << p->err();
    ASSERT_TRUE(PingGateway()) << p->err();
    for (uint16_t port : {kWebPort, kAdminPort}) {
      EXPECT_FALSE(RawConnection(port).ok());
      EXPECT_FALSE(ListensOnV6Loopback(port));
    }
    EXPECT_EQ(WithoutImportFailures(p->Messages()),
              (std::vector<std::string>{kGrpcLine, kGatewayLine}));
  }
}

TEST_F(WebProcessTest, EachListenerServesItsOwnRoutesOnTheAddressGiven) {
  struct Case {
    std::string web, admin;
    std::string web_line, admin_line;
    bool v6;
  };
  const Case cases[] = {
      {"127.0.0.1:8070", "127.0.0.1:8071", "Serving web on http://127.0.0.1:8070",
       "Serving admin on http://127.0.0.1:8071", false},
      {":8070", ":8071", "Serving web on http://0.0.0.0:8070",
       "Serving admin on http://0.0.0.0:8071", false},
      {"[::1]:8070", "[::1]:8071", "Serving web on http://[::1]:8070",
       "Serving admin on http://[::1]:8071", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.web);
    std::unique_ptr<Child> p = Start(c.web, c.admin);
    ASSERT_TRUE(p->WaitFor(std::string(kGatewayLine) + "\n")) << p->err();
    EXPECT_EQ(WithoutImportFailures(p->Messages()),
              (std::vector<std::string>{kGrpcLine, c.web_line, c.admin_line, kGatewayLine}));
    if (c.v6) {
      for (uint16_t port : {kWebPort, kAdminPort}) {
        EXPECT_TRUE(ListensOnV6Loopback(port));
        EXPECT_FALSE(RawConnection(port).ok());  // not on IPv4
      }
      continue;
    }
    struct Route {
      uint16_t port;
      const char* target;
      int status;
      const char* content_type;
    };
    const Route routes[] = {
        {kWebPort, "/healthz", 200, "text/plain; charset=utf-8"},
        // No import has run yet.
        {kWebPort, "/readyz", 503, "text/plain; charset=utf-8"},
        {kWebPort, "/status", 404, "text/plain; charset=utf-8"},
        {kWebPort, "/metrics", 404, "text/plain; charset=utf-8"},
        {kWebPort, "/nowhere", 404, "text/plain; charset=utf-8"},
        {kAdminPort, "/healthz", 200, "text/plain; charset=utf-8"},
        {kAdminPort, "/readyz", 503, "text/plain; charset=utf-8"},
        {kAdminPort, "/status", 200, "application/json"},
        {kAdminPort, "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
        // The wall is the people's alone.
        {kAdminPort, "/", 404, "text/plain; charset=utf-8"},
        {kAdminPort, "/schedule.json", 404, "text/plain; charset=utf-8"},
        {kAdminPort, "/events", 404, "text/plain; charset=utf-8"},
    };
    for (const Route& route : routes) {
      SCOPED_TRACE(std::to_string(route.port) + route.target);
      std::optional<RawResponse> r = Get(route.port, route.target);
      ASSERT_TRUE(r) << p->err();
      EXPECT_EQ(r->status, route.status) << r->body;
      EXPECT_EQ(r->Header("Content-Type"), route.content_type);
      EXPECT_EQ(r->All("Cache-Control"), std::vector<std::string>{"no-store"});
    }
    // The gateway's routes are neither listener's, and its replies stay as they are.
    for (uint16_t port : {kWebPort, kAdminPort}) {
      std::optional<RawResponse> ping = Get(port, "/ping");
      ASSERT_TRUE(ping);
      EXPECT_EQ(ping->status, 404);
    }
    std::optional<RawResponse> gateway_ping = PingGateway();
    ASSERT_TRUE(gateway_ping);
    EXPECT_EQ(gateway_ping->body, "{}");
    EXPECT_FALSE(gateway_ping->Header("Cache-Control"));
  }
}

// Failing cycles, then ones that succeed, against the fake sheet: what /status, /readyz and
// /metrics say after each, with the operator's sheet link in use and the log lines as they always
// are. (The built-in link, with the setting unset, is what the import test runs on.) The test
// binary's period is short, so more cycles of the same kind may come while the test looks.
TEST_F(WebProcessTest, StatusFollowsTheCyclesOfTheOperatorsSheet) {
  const std::string origin(support::kLocalSheetsOrigin);
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  const auto sheets_port = static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
  if (!support::PortFree(sheets_port)) GTEST_SKIP() << "port " << sheets_port << " is in use";
  support::FakeSheets sheets(dir_, {"ДАТА,НАЗВАНИЕ\n,Репетиция\n15 марта,Концерт\n"}, sheets_port);
  ASSERT_TRUE(sheets.ok());
  sheets.SetMode("status-500");

  const std::string link = "https://sheets.example/spreadsheets/d/Operator_Sheet-1/edit#gid=0";
  const std::string path = (dir_ / "schedule.json").string();
  Child p(STAGE_WALL_BINARY, {}, dir_,
          {{"SCHEDULE_FILENAME", path},
           {"STAGE_WALL_WEB_ADDR", std::nullopt},
           {"STAGE_WALL_ADMIN_ADDR", "127.0.0.1:8071"},
           {"STAGE_WALL_SHEET_URL", link}});
  ASSERT_TRUE(p.WaitFor(std::string(kGatewayLine) + "\n")) << p.err();
  simdjson::dom::parser json;

  // /status once its import part shows at least `min_ok` good and `min_failed` failed cycles (the
  // store logs its save line before the cycle's end is recorded).
  auto status_after = [&](uint64_t min_ok, uint64_t min_failed) -> std::optional<RawResponse> {
    std::optional<RawResponse> status;
    simdjson::dom::parser parser;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      status = Get(kAdminPort, "/status");
      simdjson::dom::element page;
      if (!status || parser.parse(status->body).get(page) != simdjson::SUCCESS) continue;
      uint64_t ok = 0, failed = 0;
      if (page["import"]["cycles_ok"].get(ok) == simdjson::SUCCESS &&
          page["import"]["cycles_failed"].get(failed) == simdjson::SUCCESS && ok >= min_ok &&
          failed >= min_failed) {
        break;
      }
    }
    return status;
  };
  const std::string failed_line = "Error parse schedule: " + link;
  const std::string status_500 = "Ошибка: статус код 500 (убедитесь, что таблица публичная)";
  ASSERT_TRUE(p.WaitFor(failed_line + "\n", 25s)) << p.err();
  {
    std::optional<RawResponse> status = status_after(0, 1);
    ASSERT_TRUE(status);
    simdjson::dom::element page;
    ASSERT_EQ(json.parse(status->body).get(page), simdjson::SUCCESS) << status->body;
    EXPECT_EQ(std::string_view(page["sheet_url"]), link);
    simdjson::dom::element import = page["import"];
    EXPECT_GE(uint64_t(import["cycles_failed"]), 1u);
    EXPECT_EQ(uint64_t(import["consecutive_failures"]), uint64_t(import["cycles_failed"]));
    EXPECT_TRUE(import["last_success"].is_null());
    EXPECT_EQ(std::string_view(import["last_failure"]["stage"]), "parse");
    EXPECT_EQ(std::string_view(import["last_failure"]["message"]), status_500);
    // A status code has no inner fault beyond itself.
    EXPECT_EQ(std::string_view(import["last_failure"]["reason"]), status_500);
    EXPECT_FALSE(page["schedule_file"]["error"].is_null());  // nothing stored yet

    std::optional<RawResponse> ready = Get(kAdminPort, "/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 503);

    std::optional<RawResponse> metrics = Get(kAdminPort, "/metrics");
    ASSERT_TRUE(metrics);
    absl::StatusOr<support::Exposition> m = support::ParseExposition(metrics->body);
    ASSERT_TRUE(m.ok()) << m.status() << "\n" << metrics->body;
    EXPECT_GE(m->Value(R"(stage_wall_import_cycles_total{result="failed"})").value_or(0), 1);
    const std::string info = "stage_wall_import_last_failure_info{message=\"" + status_500 +
                             "\",reason=\"" + status_500 + "\",stage=\"parse\"}";
    EXPECT_EQ(m->Value(info), 1) << metrics->body;
    EXPECT_EQ(m->Value("stage_wall_schedule_readable"), 0);
    if (std::optional<std::string> verdict = Promtool(dir_, metrics->body)) {
      EXPECT_EQ(*verdict, "");
    }
  }

  sheets.SetMode("");
  ASSERT_TRUE(p.WaitFor("save story to: " + path + "\n", 25s)) << p.err();
  {
    std::optional<RawResponse> status = status_after(1, 1);
    ASSERT_TRUE(status);
    simdjson::dom::element page;
    ASSERT_EQ(json.parse(status->body).get(page), simdjson::SUCCESS) << status->body;
    simdjson::dom::element import = page["import"];
    EXPECT_GE(uint64_t(import["cycles_ok"]), 1u);
    EXPECT_GE(uint64_t(import["cycles_failed"]), 1u);
    EXPECT_EQ(uint64_t(import["consecutive_failures"]), 0u);
    EXPECT_FALSE(import["last_success"].is_null());
    EXPECT_EQ(std::string_view(import["last_failure"]["stage"]), "parse");  // still the last one
    EXPECT_EQ(uint64_t(page["schedule_file"]["days"]), 2u);
    EXPECT_EQ(uint64_t(page["schedule_file"]["performances"]), 2u);
    EXPECT_TRUE(page["schedule_file"]["error"].is_null());

    std::optional<RawResponse> ready = Get(kAdminPort, "/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200) << ready->body;

    std::optional<RawResponse> metrics = Get(kAdminPort, "/metrics");
    ASSERT_TRUE(metrics);
    absl::StatusOr<support::Exposition> m = support::ParseExposition(metrics->body);
    ASSERT_TRUE(m.ok()) << m.status();
    EXPECT_GE(m->Value(R"(stage_wall_import_cycles_total{result="ok"})").value_or(0), 1);
    EXPECT_EQ(m->Value("stage_wall_import_consecutive_failures"), 0);
    EXPECT_GT(m->Value("stage_wall_import_last_success_timestamp_seconds").value_or(0), 1.6e9);
    EXPECT_EQ(m->Value("stage_wall_schedule_day_entries"), 2);
    if (std::optional<std::string> verdict = Promtool(dir_, metrics->body)) {
      EXPECT_EQ(*verdict, "");
    }
  }

  // The operator's sheet is the one asked for.
  std::optional<RawResponse> last = Get(sheets_port, "/__last");
  ASSERT_TRUE(last);
  EXPECT_NE(last->body.find("GET /spreadsheets/d/Operator_Sheet-1/export?format=csv "),
            std::string::npos)
      << last->body;
  // Start-up, the failures, then the saves: nothing else.
  std::vector<std::string> m = p.Messages();
  const std::vector<std::string> start_up = {kGrpcLine, "Serving admin on http://127.0.0.1:8071",
                                             kGatewayLine};
  ASSERT_GE(m.size(), 5u) << p.err();
  EXPECT_EQ(std::vector<std::string>(m.begin(), m.begin() + 3), start_up);
  const auto first_save = std::find(m.begin(), m.end(), "save story to: " + path);
  EXPECT_THAT(std::vector<std::string>(m.begin() + 3, first_save),
              ::testing::AllOf(::testing::Not(::testing::IsEmpty()), ::testing::Each(failed_line)))
      << p.err();
  EXPECT_THAT(std::vector<std::string>(first_save, m.end()),
              ::testing::Each("save story to: " + path))
      << p.err();
}

// A download that fails with the sheet's export address in its text while there is no schedule
// file yet, then a good import: through both, nothing that the people's listener sends (its
// routes, its event stream) names the sheet, the spreadsheet service or the file, while the
// operator's /status names all three.
TEST_F(WebProcessTest, PeoplesListenerNamesNoSheetServiceOrFile) {
  const std::string origin(support::kLocalSheetsOrigin);
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  const auto sheets_port = static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
  if (!support::PortFree(sheets_port)) GTEST_SKIP() << "port " << sheets_port << " is in use";
  support::FakeSheets sheets(dir_, {"ДАТА,НАЗВАНИЕ\n15 марта,Концерт\n"}, sheets_port);
  ASSERT_TRUE(sheets.ok());
  sheets.SetMode("reset");

  const std::string sheet_id = "Private_Sheet-42";
  const std::string link = "https://sheets.example/spreadsheets/d/" + sheet_id + "/edit";
  const std::string path = (dir_ / "schedule.json").string();
  Child p(STAGE_WALL_BINARY, {}, dir_,
          {{"SCHEDULE_FILENAME", path},
           {"STAGE_WALL_WEB_ADDR", "127.0.0.1:8070"},
           {"STAGE_WALL_ADMIN_ADDR", "127.0.0.1:8071"},
           {"STAGE_WALL_SHEET_URL", link}});
  ASSERT_TRUE(p.WaitFor(std::string(kGatewayLine) + "\n")) << p.err();
  const std::string secrets[] = {sheet_id, "sheets.example",
                                 "127.0.0.1:" + std::to_string(sheets_port), dir_.string()};
  EventStream events(kWebPort);
  ASSERT_TRUE(events.WaitFor("event: status\n")) << events.data();

  // Every reply a person can get, headers and bodies.
  auto people_see = [&] {
    std::string seen;
    for (const char* target : {"/", "/schedule.json", "/schedule.ics", "/readyz", "/healthz",
                               "/status", "/metrics", "/nowhere"}) {
      std::optional<RawResponse> r = Get(kWebPort, target);
      EXPECT_TRUE(r) << target;
      if (!r) continue;
      for (const auto& [name, value] : r->headers) seen += name + ": " + value + "\n";
      seen += r->body;
    }
    return seen;
  };
  auto expect_nothing_named = [&](const std::string& seen) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(seen.find(secret), std::string::npos) << secret << " in:\n" << seen;
    }
  };

  ASSERT_TRUE(p.WaitFor("Error parse schedule: " + link + "\n", 25s)) << p.err();
  // The failure's text as the operator sees it (the store logs nothing here, so wait for the
  // cycle to be recorded).
  std::optional<RawResponse> status;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    status = Get(kAdminPort, "/status");
    if (status && status->body.find("\"cycles_failed\":0") == std::string::npos) break;
  }
  ASSERT_TRUE(status);
  for (const std::string& secret : secrets) {
    EXPECT_NE(status->body.find(secret), std::string::npos) << secret << " not in " << status->body;
  }
  ASSERT_TRUE(events.WaitFor("\"failing\":true")) << events.data();
  std::string seen = people_see();
  EXPECT_NE(seen.find("\"failing\":true"), std::string::npos) << seen;
  EXPECT_NE(seen.find("not ready: "), std::string::npos) << seen;
  expect_nothing_named(seen);

  sheets.SetMode("");
  ASSERT_TRUE(p.WaitFor("save story to: " + path + "\n", 25s)) << p.err();
  ASSERT_TRUE(events.WaitFor("Концерт")) << events.data();
  ASSERT_TRUE(events.WaitFor("\"failing\":false", 2)) << events.data();
  seen = people_see();
  EXPECT_NE(seen.find("Концерт"), std::string::npos) << seen;
  expect_nothing_named(seen);
  expect_nothing_named(events.data());
}

TEST_F(WebProcessTest, SheetLinkWithoutAnIdentifierStopsTheStart) {
  for (const char* link : {"https://docs.google.com/spreadsheets/edit#gid=0",
                           "https://docs.google.com/spreadsheets/d/Ж/edit", "/d/"}) {
    SCOPED_TRACE(link);
    Child p(STAGE_WALL_BINARY, {}, dir_,
            {{"SCHEDULE_FILENAME", std::nullopt},
             {"STAGE_WALL_SHEET_URL", link},
             {"STAGE_WALL_WEB_ADDR", "127.0.0.1:8070"},
             {"STAGE_WALL_ADMIN_ADDR", "127.0.0.1:8071"}});
    int status = p.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::vector<std::string> m = p.Messages();
    ASSERT_EQ(m.size(), 1u) << p.err();
    EXPECT_TRUE(m[0].starts_with(
        "Invalid STAGE_WALL_SHEET_URL: no spreadsheet identifier (/d/<id>) in the link \""))
        << m[0];
    EXPECT_TRUE(fs::is_empty(dir_));  // not even the data directory
  }
}

// The wall's own settings are checked when there is a wall: a bad one stops the start before any
// port opens; without the people's listener they mean nothing and change nothing.
TEST_F(WebProcessTest, WallSettingThatNamesNothingStopsTheStart) {
  struct Case {
    const char* variable;
    const char* value;
    const char* line;
  } cases[] = {
      {"STAGE_WALL_EVENT_MINUTES", "2h",
       "Invalid STAGE_WALL_EVENT_MINUTES: \"2h\" is not a number of minutes from 1 to 10080"},
      {"STAGE_WALL_PUBLIC_URL", "wall.example.org",
       "Invalid STAGE_WALL_PUBLIC_URL: \"wall.example.org\" is not an http or https address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    Child p(STAGE_WALL_BINARY, {}, dir_,
            {{"SCHEDULE_FILENAME", std::nullopt},
             {c.variable, c.value},
             {"STAGE_WALL_WEB_ADDR", "127.0.0.1:8070"}});
    int status = p.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(p.Messages(), std::vector<std::string>{c.line}) << p.err();
    EXPECT_TRUE(fs::is_empty(dir_));

    Child off(STAGE_WALL_BINARY, {}, dir_,
              {{"SCHEDULE_FILENAME", (dir_ / "schedule.json").string()},
               {c.variable, c.value},
               {"STAGE_WALL_WEB_ADDR", std::nullopt}});
    ASSERT_TRUE(off.WaitFor(std::string(kGatewayLine) + "\n")) << off.err();
    EXPECT_EQ(off.Messages(), (std::vector<std::string>{kGrpcLine, kGatewayLine}));
  }
}

TEST_F(WebProcessTest, ListenerThatCannotOpenIsReportedOnceAndTheServiceGoesOn) {
  int blocker = support::Hold(kWebPort);
  ASSERT_GE(blocker, 0);
  // Both listeners get the same address; each says why it is off, in its own line.
  struct Case {
    std::string addr;
    std::string reason_start;
  };
  const Case cases[] = {
      {":8070", "listen tcp :8070: bind: "},
      {":8090", "listen tcp :8090: port 8090 is one of the service's own ports"},
      {"127.0.0.1:8080", "listen tcp 127.0.0.1:8080: port 8080 is"},
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    std::unique_ptr<Child> p = Start(c.addr, c.addr);
    ASSERT_TRUE(p->WaitFor(std::string(kGatewayLine) + "\n")) << p->err();
    std::optional<RawResponse> ping = PingGateway();
    ASSERT_TRUE(ping) << p->err();
    EXPECT_EQ(ping->status, 200);
    EXPECT_TRUE(p->running());
    std::vector<std::string> m = WithoutImportFailures(p->Messages());
    ASSERT_EQ(m.size(), 4u) << p->err();
    EXPECT_EQ(m[0], kGrpcLine);
    EXPECT_TRUE(m[1].starts_with("Web listener off: " + c.reason_start)) << m[1];
    EXPECT_TRUE(m[2].starts_with("Admin listener off: " + c.reason_start)) << m[2];
    EXPECT_EQ(m[3], kGatewayLine);
  }
  ::close(blocker);
}

// With the people's listener on, an import that changes the schedule adds a change set to the
// journal beside the schedule file, which a restart reads back and goes on from; without it
// nothing but the schedule file is written.
TEST_F(WebProcessTest, ChangeJournalIsKeptBesideTheScheduleOnlyWithTheWall) {
  const std::string origin(support::kLocalSheetsOrigin);
  const auto sheets_port = static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
  if (!support::PortFree(sheets_port)) GTEST_SKIP() << "port " << sheets_port << " is in use";
  auto sheet = [](const char* gathering) {
    return std::string("ДАТА,НАЗВАНИЕ,время СБОРА (для концерта)\n15 марта,Концерт,") + gathering +
           "\n";
  };
  support::FakeSheets sheets(dir_, {sheet("17:00")}, sheets_port);
  ASSERT_TRUE(sheets.ok());
  const fs::path data = dir_ / "data";
  const fs::path journal = data / "schedule.changes.json";
  // Runs the service until it has stored `gathering` (the fake serves it from the next request;
  // the hook of a save has run once the next save is logged).
  auto run = [&](std::optional<std::string> web_addr, std::vector<const char*> gatherings) {
    Child p(STAGE_WALL_BINARY, {}, dir_,
            {{"SCHEDULE_FILENAME", (data / "schedule.json").string()},
             {"STAGE_WALL_WEB_ADDR", std::move(web_addr)},
             {"STAGE_WALL_ADMIN_ADDR", std::nullopt},
             {"STAGE_WALL_TEST_IMPORT_PERIOD_MS", "50"}});
    for (const char* gathering : gatherings) {
      sheets.SetSheet(sheet(gathering));
      const size_t saved = p.Count("save story to: ");
      ASSERT_TRUE(p.WaitForCount("save story to: ", saved + 3, 10s)) << p.err();
    }
    EXPECT_EQ(p.Count("Change journal"), 0u) << p.err();
  };

  run("127.0.0.1:8070", {"17:00"});  // no schedule before: nothing to compare with
  EXPECT_FALSE(fs::exists(journal));
  run("127.0.0.1:8070", {"16:30"});
  absl::StatusOr<changes::JournalState> kept = changes::DecodeJournal(support::ReadFile(journal));
  ASSERT_TRUE(kept.ok()) << kept.status();
  ASSERT_EQ(kept->sets.size(), 1u);
  EXPECT_EQ(kept->sets[0].id, 1u);
  ASSERT_EQ(kept->sets[0].changes.size(), 1u);
  const changes::Change& change = kept->sets[0].changes[0];
  EXPECT_EQ(change.kind, changes::Kind::kChanged);
  EXPECT_TRUE(change.performance.date.ends_with("-03-15")) << change.performance.date;
  EXPECT_EQ(change.performance.name, "Концерт");
  EXPECT_FALSE(change.was);
  EXPECT_EQ(
      change.fields,
      (std::vector<changes::FieldChange>{{changes::Field::kTimeCollection, "17:00", "16:30"}}));
  run("127.0.0.1:8070", {"16:30", "18:00"});
  kept = changes::DecodeJournal(support::ReadFile(journal));
  ASSERT_TRUE(kept.ok()) << kept.status();
  ASSERT_EQ(kept->sets.size(), 2u) << "the restart compared with the schedule it found";
  EXPECT_EQ(kept->sets[1].id, 2u);
  EXPECT_EQ(kept->sets[1].changes.at(0).fields.at(0).after, "18:00");
  EXPECT_EQ(kept->performances.begin()->second.history.sequence, 2);

  fs::remove_all(data);
  run(std::nullopt, {"17:00", "16:30", "18:00"});
  std::vector<std::string> files;
  for (const fs::directory_entry& e : fs::directory_iterator(data)) {
    files.push_back(e.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"schedule.json"});
}

}  // namespace
}  // namespace stage_wall
