/*
 * Checks the operator's replies as a client would read them: the JSON is parsed with simdjson and
 * the metrics page with ParseExposition, so escaping and layout are tested along with the values.
 * The fixture's tests record successes, failures or counts on objects that sources_ shares, write
 * a schedule file where they need one, then build a body and look up its fields. "Now" comes from
 * a fake clock, so ages and offsets are exact. The last test turns to the metrics reader itself,
 * since the others lean on its refusals.
 */
#include "internal/web/operator.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <filesystem>
#include <fstream>

#include "internal/clock/clock_testing.h"
#include "tests/support/fixtures.h"
#include "tests/support/prometheus.h"

namespace stage_wall::web {
namespace {

namespace fs = std::filesystem;
using support::ParseExposition;

// import_ and counters_ are the same objects that sources_ points to, so what a test records shows
// in the next body; a test that replaces one must set it in sources_ again. The schedule file is
// absent until WriteSchedule runs, and the zone is absl's default, UTC, until a test loads
// another.
class OperatorTest : public support::ScratchDirTest {
 protected:
  void SetUp() override {
    // Runs first because the schedule path below is built from the base's dir_.
    ScratchDirTest::SetUp();
    sources_.import = import_;
    sources_.schedule =
        store::NewScheduleProbe(store::NewScheduleStorage((dir_ / "schedule.json").string()));
    sources_.counters = counters_;
    sources_.sheet_url = "https://docs.google.com/spreadsheets/d/abc/edit";
    sources_.version = "1.2.3";
    // Puts the readiness limit, four periods, at 60 s.
    sources_.import_period = absl::Seconds(15);
    sources_.clock = &clock_;
  }

  // The bytes go to another name and are then renamed, so schedule.json is never seen half
  // written. The temporary stream closes at the end of its statement, which flushes the bytes
  // before the rename.
  void WriteSchedule(std::string_view bytes) {
    std::ofstream(dir_ / "next") << bytes;
    fs::rename(dir_ / "next", dir_ / "schedule.json");
  }

  std::shared_ptr<status::ImportStatus> import_ = status::NewImportStatus();
  std::shared_ptr<ServiceCounters> counters_ = std::make_shared<ServiceCounters>();
  // 2027-01-15 08:00:00 UTC, the moment that the expected times are counted from.
  clock::FakeClock clock_{absl::FromUnixSeconds(1'800'000'000)};
  OperatorSources sources_;
};

TEST_F(OperatorTest, ReadyOnlyWithAReadableFileAndARecentSuccess) {
  struct Case {
    const char* name;
    bool file;
    std::optional<absl::Duration> success_age;
    unsigned status;
    const char* body_part;
    const char* people_body;  // the whole reply on the people's listener
  };
  // Each row fails at most one check. The missing file comes with a fresh success, so its 503 can
  // come from the file alone, and 60 s and 61 s stand on the two sides of the limit.
  const Case cases[] = {
      {"no file", false, absl::Seconds(1), 503, "the schedule file does not read: open ",
       "not ready: the schedule file does not read\n"},
      {"no success yet", true, std::nullopt, 503, "no import has succeeded yet",
       "not ready: no import has succeeded yet\n"},
      {"success four periods ago", true, absl::Seconds(60), 200, "ready", "ready\n"},
      {"success older than four periods", true, absl::Seconds(61), 503,
       "the last import success is 1m1s old, more than 1m",
       "not ready: the last import success is 1m1s old, more than 1m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "schedule.json");
    if (c.file) WriteSchedule("[]");
    // A new status object drops the previous row's success. sources_ holds its own pointer, so it
    // has to be set again.
    import_ = status::NewImportStatus();
    sources_.import = import_;
    if (c.success_age) import_->RecordSuccess(clock_.WallNow() - *c.success_age);
    auto [status, body] = Readiness(sources_);
    EXPECT_EQ(status, c.status);
    EXPECT_NE(body.find(c.body_part), std::string::npos) << body;
    // The whole body is compared here, so a path or inner error slipping into the people's reply
    // would fail the row.
    EXPECT_EQ(Readiness(sources_, Audience::kPeople),
              std::make_pair(c.status, std::string(c.people_body)));
  }
}

TEST_F(OperatorTest, StatusTellsTheImportAndTheFile) {
  // Elements read from this parser point into its latest document, so each parse makes the earlier
  // ones unusable; the first page's element ends with its block.
  simdjson::dom::parser json;
  {
    simdjson::dom::element page;
    ASSERT_EQ(json.parse(StatusJson(sources_)).get(page), simdjson::SUCCESS);
    EXPECT_EQ(std::string_view(page["version"]), "1.2.3");
    EXPECT_EQ(std::string_view(page["sheet_url"]), sources_.sheet_url);
    EXPECT_EQ(std::string_view(page["time_zone"]["name"]), "UTC");
    EXPECT_TRUE(page["import"]["last_attempt"].is_null());
    EXPECT_TRUE(page["import"]["last_failure"].is_null());
    EXPECT_EQ(int64_t(page["import"]["period_seconds"]), 15);
    EXPECT_TRUE(page["schedule_file"]["size_bytes"].is_null());
    EXPECT_NE(std::string_view(page["schedule_file"]["error"]).find("No such file"),
              std::string_view::npos);
  }

  WriteSchedule(R"([{"date":"2025-03-08T00:00:00Z","performances":[{"name":"A"},{"name":"B"}]}])");
  // The success lies 30 s before the failure, so the two times below differ: the failure moves
  // last_attempt to 08:00:00 and leaves last_success at 07:59:30.
  import_->RecordSuccess(clock_.WallNow() - absl::Seconds(30));
  // A reason with a quote, a line break and a byte that is not UTF-8 still gives valid JSON.
  import_->RecordFailure({.time = clock_.WallNow(),
                          .stage = status::Stage::kParse,
                          .message = "Ошибка при скачивании таблицы: \"x\"\n\xff",
                          .reason = "\"x\"\n\xff"});
  simdjson::dom::element page;
  ASSERT_EQ(json.parse(StatusJson(sources_)).get(page), simdjson::SUCCESS);
  simdjson::dom::element import = page["import"];
  EXPECT_EQ(std::string_view(import["last_success"]), "2027-01-15T07:59:30.000Z");
  EXPECT_EQ(std::string_view(import["last_attempt"]), "2027-01-15T08:00:00.000Z");
  EXPECT_EQ(uint64_t(import["consecutive_failures"]), 1u);
  EXPECT_EQ(uint64_t(import["cycles_ok"]), 1u);
  EXPECT_EQ(uint64_t(import["cycles_failed"]), 1u);
  EXPECT_EQ(std::string_view(import["last_failure"]["stage"]), "parse");
  EXPECT_EQ(std::string_view(import["last_failure"]["message"]),
            "Ошибка при скачивании таблицы: \"x\"\n\uFFFD");
  EXPECT_EQ(std::string_view(import["last_failure"]["reason"]), "\"x\"\n\uFFFD");
  simdjson::dom::element file = page["schedule_file"];
  EXPECT_EQ(std::string_view(file["path"]), (dir_ / "schedule.json").string());
  EXPECT_GT(uint64_t(file["size_bytes"]), 0u);
  EXPECT_EQ(uint64_t(file["days"]), 1u);
  EXPECT_EQ(uint64_t(file["performances"]), 2u);
  EXPECT_TRUE(file["error"].is_null());
}

TEST_F(OperatorTest, StatusTellsTheZoneInUseWithItsOffsetNow) {
  struct Case {
    const char* zone;
    absl::Time now;
    const char* abbreviation;
    int64_t offset;
  };
  // Berlin appears at two moments because the offset depends on the clock as well as on the zone:
  // 2 h in July and 1 h in January.
  const Case cases[] = {
      {"Europe/Moscow", absl::FromUnixSeconds(1'800'000'000), "MSK", 3 * 3600},
      {"Europe/Berlin", absl::FromCivil(absl::CivilDay(2027, 7, 1), absl::UTCTimeZone()), "CEST",
       2 * 3600},
      {"Europe/Berlin", absl::FromCivil(absl::CivilDay(2027, 1, 1), absl::UTCTimeZone()), "CET",
       3600},
  };
  simdjson::dom::parser json;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.abbreviation);
    ASSERT_TRUE(absl::LoadTimeZone(c.zone, &sources_.zone));
    clock_.SetWall(c.now);
    simdjson::dom::element zone;
    ASSERT_EQ(json.parse(StatusJson(sources_))["time_zone"].get(zone), simdjson::SUCCESS);
    EXPECT_EQ(std::string_view(zone["name"]), c.zone);
    EXPECT_EQ(std::string_view(zone["abbreviation"]), c.abbreviation);
    EXPECT_EQ(int64_t(zone["utc_offset_seconds"]), c.offset);
  }
}

TEST_F(OperatorTest, MetricsPageIsValidAndCarriesEveryFamily) {
  // The second day's performances are null and count as none, so two days hold one performance.
  WriteSchedule(R"([{"date":"2025-03-08T00:00:00Z","performances":[{"name":"A"}]},)"
                R"({"date":"2025-03-09T00:00:00Z","performances":null}])");
  import_->RecordSuccess(absl::FromUnixSeconds(1'700'000'000));
  // The quote, the backslash and the line feed are the characters that a label value has to
  // escape. The failure comes 15 s after the success and so sets the last attempt.
  import_->RecordFailure({.time = absl::FromUnixSeconds(1'700'000'015),
                          .stage = status::Stage::kSave,
                          .message = "open \"x\": denied\\",
                          .reason = "line\nbreak"});
  counters_->gateway_requests.Add("/ping", "200", 3);
  // With no amount given the count goes up by 1. The empty route stands for a request that matched
  // none.
  counters_->gateway_requests.Add("", "404");
  // A gauge at 0 still has its series on the page.
  counters_->gateway_waiting.Add("/schedule", 0);
  counters_->grpc_calls.Add("/gulls.stage_wall.stageWall/GetDays", "INTERNAL", 2);

  absl::StatusOr<support::Exposition> page = ParseExposition(MetricsText(sources_));
  ASSERT_TRUE(page.ok()) << page.status();
  // Keys are in the reader's form: labels in alphabetical order, whatever order the page has them
  // in, and values still escaped. The page writes route before code, for example, while the key
  // has code first.
  const std::pair<std::string, double> want[] = {
      {R"(stage_wall_build_info{version="1.2.3"})", 1},
      {R"(stage_wall_import_cycles_total{result="ok"})", 1},
      {R"(stage_wall_import_cycles_total{result="failed"})", 1},
      {"stage_wall_import_consecutive_failures", 1},
      {"stage_wall_import_last_success_timestamp_seconds", 1'700'000'000},
      {"stage_wall_import_last_attempt_timestamp_seconds", 1'700'000'015},
      {"stage_wall_import_last_failure_timestamp_seconds", 1'700'000'015},
      {R"(stage_wall_import_last_failure_info{message="open \"x\": denied\\",reason="line\nbreak",stage="save"})",
       1},
      {"stage_wall_schedule_readable", 1},
      {"stage_wall_schedule_day_entries", 2},
      {"stage_wall_schedule_performances", 1},
      {R"(stage_wall_gateway_requests_total{code="200",route="/ping"})", 3},
      {R"(stage_wall_gateway_requests_total{code="404",route=""})", 1},
      {R"(stage_wall_gateway_calls_waiting{route="/schedule"})", 0},
      {R"(stage_wall_grpc_calls_total{code="INTERNAL",method="/gulls.stage_wall.stageWall/GetDays"})",
       2},
  };
  for (const auto& [series, value] : want) {
    EXPECT_EQ(page->Value(series), value) << series;
  }
  // These figures depend on the file or the run, so only a lower bound is checked; value_or(0)
  // makes a missing series fail. 1.6e9 s falls in September 2020, which a time counted from boot
  // would not reach.
  EXPECT_GT(page->Value("stage_wall_schedule_bytes").value_or(0), 0);
  EXPECT_GT(page->Value("process_resident_memory_bytes").value_or(0), 0);
  EXPECT_GT(page->Value("process_open_fds").value_or(0), 0);
  EXPECT_GT(page->Value("process_start_time_seconds").value_or(0), 1.6e9);
  EXPECT_EQ(page->types["stage_wall_import_cycles_total"], "counter");
  EXPECT_EQ(page->types["stage_wall_schedule_day_entries"], "gauge");
}

// A sheet cell or a remote reply can make the failure's texts as long as they like: as labels they
// are cut to 256 bytes between characters, while /status keeps them whole.
TEST_F(OperatorTest, FailureTextsAreCutOnTheMetricsPageOnly) {
  std::string cyrillic = "Ошибка: ";  // 14 bytes
  for (int i = 0; i < 300; ++i) cyrillic += "я";
  std::string cyrillic_cut = "Ошибка: ";  // 253 bytes would split a letter
  // The limit of 256 bytes includes the 3-byte ellipsis, which leaves 253. After the 14-byte
  // prefix 239 remain, room for 119 two-byte letters: 14 + 238 + 3 = 255 bytes in all.
  for (int i = 0; i < 119; ++i) cyrillic_cut += "я";
  std::string replaced, replaced_cut;  // each invalid byte counts as U+FFFD, 3 bytes
  for (int i = 0; i < 100; ++i) replaced += "\uFFFD";
  // 253 bytes hold 84 whole characters of 3 bytes, 252 in all, and 255 with the ellipsis. The cut
  // thus counts bytes after the replacement: the 100 raw bytes alone would have fitted.
  for (int i = 0; i < 84; ++i) replaced_cut += "\uFFFD";
  const struct Case {
    const char* name;
    std::string text, label, whole;
  } cases[] = {
      {"fits exactly", std::string(256, 'x'), std::string(256, 'x'), std::string(256, 'x')},
      {"one byte over", std::string(257, 'x'), std::string(253, 'x') + "…", std::string(257, 'x')},
      {"cut between characters", cyrillic, cyrillic_cut + "…", cyrillic},
      {"invalid bytes", std::string(100, '\xff'), replaced_cut + "…", replaced},
  };
  simdjson::dom::parser json;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each call replaces the last failure, so the rows need no reset between them.
    import_->RecordFailure({.time = absl::FromUnixSeconds(1'700'000'015),
                            .stage = status::Stage::kParse,
                            .message = c.text,
                            .reason = c.text});
    absl::StatusOr<support::Exposition> page = ParseExposition(MetricsText(sources_));
    ASSERT_TRUE(page.ok()) << page.status();
    EXPECT_EQ(page->Value("stage_wall_import_last_failure_info{message=\"" + c.label +
                          "\",reason=\"" + c.label + "\",stage=\"parse\"}"),
              1);

    simdjson::dom::element status;
    ASSERT_EQ(json.parse(StatusJson(sources_)).get(status), simdjson::SUCCESS);
    EXPECT_EQ(std::string_view(status["import"]["last_failure"]["message"]), c.whole);
    EXPECT_EQ(std::string_view(status["import"]["last_failure"]["reason"]), c.whole);
  }
}

// The cell a failure stopped on and the last success's warnings: whole on /status, counted on
// /metrics without labels that a sheet could make grow.
TEST_F(OperatorTest, FailedCellAndWarningsOnStatusAndMetrics) {
  simdjson::dom::parser json;
  // Every call parses into the one parser above, so elements from an earlier call must not be used
  // after the next.
  auto status_page = [&] {
    simdjson::dom::element import;
    // EXPECT and not ASSERT: a failed ASSERT returns without a value, which a lambda that returns
    // an element can't do.
    EXPECT_EQ(json.parse(StatusJson(sources_))["import"].get(import), simdjson::SUCCESS);
    return import;
  };
  {
    simdjson::dom::element import = status_page();
    EXPECT_EQ(uint64_t(import["warnings_total"]), 0u);
    EXPECT_EQ(simdjson::dom::array(import["warnings"]).size(), 0u);
    absl::StatusOr<support::Exposition> page = ParseExposition(MetricsText(sources_));
    ASSERT_TRUE(page.ok()) << page.status();
    EXPECT_EQ(page->Value("stage_wall_import_last_failure_row"), 0);
    // Before the first import each kind already has a series, at 0.
    for (int kind = 0; kind < status::kWarningKinds; ++kind) {
      const std::string_view name = status::WarningKindName(static_cast<status::WarningKind>(kind));
      EXPECT_EQ(page->Value("stage_wall_import_warnings{kind=\"" + std::string(name) + "\"}"), 0)
          << name;
    }
  }

  status::WarningCounts counts{};
  counts[static_cast<size_t>(status::WarningKind::kDayRollover)] = 1;
  counts[static_cast<size_t>(status::WarningKind::kBadTime)] = 250;  // most of them not kept
  // Two warnings are listed while the counts add up to 251, so the checks below can tell the list
  // from the totals.
  import_->RecordSuccess(clock_.WallNow() - absl::Seconds(30),
                         {{status::WarningKind::kDayRollover,
                           {5, "ДАТА", "33 января"},
                           "В этом месяце нет такого дня: дата прочитана как 2 февраля."},
                          {status::WarningKind::kBadTime, {6, "время НАЧАЛА", "25:00"}, "нет"}},
                         counts);
  // Recorded after the success, yet the success's warnings stay on the page. The line feed and the
  // 0xFF byte in the cell show that sheet text is escaped and repaired like the failure's own
  // texts.
  import_->RecordFailure({.time = clock_.WallNow(),
                          .stage = status::Stage::kParse,
                          .message = "Неизвестный месяц: мартобря",
                          .reason = "Неизвестный месяц: мартобря",
                          .where = status::Cell{14, "ДАТА", "31 мартобря\n\xff"}});
  simdjson::dom::element import = status_page();
  simdjson::dom::element failure = import["last_failure"];
  EXPECT_EQ(std::string_view(failure["message"]), "Неизвестный месяц: мартобря");
  EXPECT_EQ(int64_t(failure["where"]["row"]), 14);
  EXPECT_EQ(std::string_view(failure["where"]["column"]), "ДАТА");
  EXPECT_EQ(std::string_view(failure["where"]["cell"]), "31 мартобря\n\uFFFD");
  EXPECT_EQ(std::string_view(failure["located"]),
            "строка 14, «ДАТА»: «31 мартобря\n\uFFFD» — Неизвестный месяц: мартобря");
  EXPECT_EQ(uint64_t(import["warnings_total"]), 251u);
  simdjson::dom::array warnings = import["warnings"];
  ASSERT_EQ(warnings.size(), 2u);
  simdjson::dom::element first = warnings.at(0);
  EXPECT_EQ(std::string_view(first["kind"]), "day_rollover");
  EXPECT_EQ(int64_t(first["where"]["row"]), 5);
  EXPECT_EQ(std::string_view(first["where"]["column"]), "ДАТА");
  EXPECT_EQ(std::string_view(first["where"]["cell"]), "33 января");
  EXPECT_EQ(std::string_view(first["message"]),
            "В этом месяце нет такого дня: дата прочитана как 2 февраля.");
  EXPECT_EQ(std::string_view(warnings.at(1)["kind"]), "bad_time");

  absl::StatusOr<support::Exposition> page = ParseExposition(MetricsText(sources_));
  ASSERT_TRUE(page.ok()) << page.status();
  EXPECT_EQ(page->types["stage_wall_import_last_failure_row"], "gauge");
  EXPECT_EQ(page->Value("stage_wall_import_last_failure_row"), 14);
  EXPECT_EQ(page->Value(R"(stage_wall_import_warnings{kind="day_rollover"})"), 1);
  EXPECT_EQ(page->Value(R"(stage_wall_import_warnings{kind="bad_time"})"), 250);
  EXPECT_EQ(page->Value(R"(stage_wall_import_warnings{kind="duplicate_performance"})"), 0);

  // A failure that is not on a cell has no place, and its located text is the message.
  import_->RecordFailure(
      {.time = clock_.WallNow(), .stage = status::Stage::kSave, .message = "m", .reason = "r"});
  // This parses again, so of the elements above just `failure`, set anew, may be read from here
  // on.
  failure = status_page()["last_failure"];
  EXPECT_TRUE(failure["where"].is_null());
  EXPECT_EQ(std::string_view(failure["located"]), "m");
  page = ParseExposition(MetricsText(sources_));
  ASSERT_TRUE(page.ok()) << page.status();
  // The row belongs to the latest failure, so the 14 from before is gone.
  EXPECT_EQ(page->Value("stage_wall_import_last_failure_row"), 0);
}

// Each row is a small page that breaks one rule. If the reader let these through, the page.ok()
// checks above would prove little.
TEST(ExpositionReaderTest, RefusesWhatTheFormatForbids) {
  const char* bad[] = {
      "x 1\n",                                                     // no TYPE
      "# TYPE x gauge\nx 1",                                       // no final line feed
      "# TYPE x gauge\nx 1\nx 2\n",                                // duplicate series
      "# TYPE x gauge\n# TYPE y gauge\nx 1\ny 1\nx{a=\"b\"} 1\n",  // split family
      "# TYPE x gauge\nx{a=\"\\t\"} 1\n",                          // bad escape
      "# TYPE x gauge\nx{a=\"b\",a=\"c\"} 1\n",                    // label twice
      "# TYPE x gauge\nx one\n",                                   // bad value
      "# TYPE x gauge\n# TYPE x gauge\nx 1\n",                     // second TYPE
      "# TYPE x meter\nx 1\n",                                     // unknown type
      "# TYPE 1x gauge\n",                                         // bad name
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseExposition(text).ok());
  }
  // The counterpart that must be read: an escaped backslash in HELP, an escaped quote in a label,
  // a value with an exponent, and a counter family x whose sample is named x_total.
  EXPECT_TRUE(
      ParseExposition("# HELP x A \\\\ b.\n# TYPE x counter\nx_total{a=\"\\\"\"} 1.5e3\n").ok());
}

}  // namespace
}  // namespace stage_wall::web
