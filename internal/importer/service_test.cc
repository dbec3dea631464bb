/*
 * Checks the import service on two levels. The mapping tests call the row, date and number steps
 * directly, with a date parser that knows just two cell texts. The loop tests run the real loop on
 * its own thread, stepped by a fake clock where timing matters: the fixture waits until the loop
 * sleeps, moves the clock to the deadline and repeats until enough cycles have ended. Call times,
 * log lines, the stored schedule and the recorded status are then compared. The sheet log, store,
 * status and clock outlive a run, so a test that runs the loop twice must reckon with what the
 * first run left.
 */
#include "internal/importer/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "absl/strings/str_split.h"
#include "internal/clock/clock_testing.h"
#include "internal/dates/parser.h"
#include "internal/sheet/csv.h"
#include "tests/support/fixtures.h"

namespace stage_wall::importer {
namespace {

using models::DateTime;
using models::Day;
using models::DayPerformance;
using models::Number;
using namespace std::chrono_literals;

constexpr char kSheetURL[] = "https://sheets.test/spreadsheets/d/abc/edit?gid=1#gid=1";
// Set at namespace scope so that the call happens during static initialization, ahead of the test
// bodies.
const bool kMoscow = support::UseLocalZone("Europe/Moscow");

// Dates by their cell text; anything else is rejected with a message of its own.
class FakeDates final : public dates::IDateParser {
 public:
  absl::StatusOr<DateTime> Parse(std::string_view date) const override {
    // Built once, on first use; the keys are views of string literals, which live as long as the
    // program. 86400 seconds is 2 January 1970 in UTC, and d2 is the day after.
    static const std::map<std::string_view, DateTime> known = {
        {"d1", DateTime::UTC(absl::FromUnixSeconds(86400))},
        {"d2", DateTime::UTC(absl::FromUnixSeconds(int64_t{2} * 86400))},
    };
    auto it = known.find(date);
    if (it == known.end()) return absl::InvalidArgumentError("rejected date");
    return it->second;
  }
};

// A sheet that hands out the same rows, or the same failure, on every call, and records when
// each call began and ended.
class FakeSheet final : public sheet::IDataParser {
 public:
  // Held by shared pointer because the parser owns the sheet and destroys it at the end of a run,
  // while the tests read the log afterwards. The mutex covers the writes in Parse; the fixture
  // reads without it, when the loop waits or its thread has been joined.
  struct Log {
    std::mutex mu;
    std::vector<clock::TimePoint> begins, ends;
    std::vector<std::string> urls;
  };

  // The hook gets the zero-based number of the call. Pass a clock's own reading as the last
  // argument when the recorded times are to be compared with that clock's deadlines.
  FakeSheet(std::shared_ptr<Log> log, absl::StatusOr<std::vector<performance>> rows,
            std::function<void(size_t call)> during = nullptr,
            std::function<clock::TimePoint()> now = std::chrono::steady_clock::now)
      : log_(std::move(log)),
        rows_(std::move(rows)),
        during_(std::move(during)),
        now_(std::move(now)) {}

  absl::Status Parse(std::stop_token, std::string_view url, const sheet::Rows& rows) override {
    size_t call;
    {
      std::lock_guard lock(log_->mu);
      call = log_->begins.size();
      log_->begins.push_back(now_());
      log_->urls.emplace_back(url);
    }
    // Runs between the recorded begin and end and with the mutex released, so a hook can move the
    // clock and make the cycle look long.
    if (during_) during_(call);
    absl::Status status = rows_.status();
    if (rows_.ok()) {
      rows.Resize(rows_->size());
      for (size_t i = 0; i < rows_->size(); ++i) {
        for (size_t c = 0; c < std::size(performance::kColumns); ++c) {
          // Copied, not moved: the importer moves texts out of the rows it receives, and the next
          // call must hand out the same ones. The field index follows the order of kColumns.
          rows.Field(i, c) = (*rows_)[i].*(performance::kColumns[c].field);
        }
      }
    }
    {
      // Reached on failure too, so failed downloads count towards the number of cycles that
      // RunCycles waits for.
      std::lock_guard lock(log_->mu);
      log_->ends.push_back(now_());
    }
    return status;
  }

 private:
  std::shared_ptr<Log> log_;
  absl::StatusOr<std::vector<performance>> rows_;
  std::function<void(size_t)> during_;
  std::function<clock::TimePoint()> now_;
};

// A sheet whose CSV body goes through the real decoder, as the downloader's does.
class CsvSheet final : public sheet::IDataParser {
 public:
  CsvSheet(std::shared_ptr<FakeSheet::Log> log, std::string csv)
      : log_(std::move(log)), csv_(std::move(csv)) {}

  absl::Status Parse(std::stop_token, std::string_view, const sheet::Rows& rows) override {
    absl::Status s = sheet::DecodeCsv(csv_, rows);
    std::lock_guard lock(log_->mu);
    // Just the number of ends matters here, so the time is a default one and no begin is recorded.
    log_->ends.emplace_back();
    return s;
  }

 private:
  std::shared_ptr<FakeSheet::Log> log_;
  std::string csv_;
};

// Fields in declaration order: Date, Day, Name, Place, TimeCollection, TimeStart, Numbers,
// Costumes.
performance Row(std::string_view date, std::string_view name) {
  return {std::string(date), "", std::string(name), "", "", "", "", ""};
}

// TimeCollection, TimeStart, Place, Name, Numbers, Costumes.
DayPerformance Perf(std::string_view name) {
  // The single empty number is what an empty numbers cell maps to: splitting at commas gives one
  // piece even when there is no text.
  return {"", "", "", std::string(name), {Number{""}}, ""};
}

Day Dated(std::string_view date, std::vector<DayPerformance> performances) {
  // The date must be d1 or d2, since the parser's result is dereferenced without a check.
  return {*FakeDates().Parse(date), std::move(performances)};
}

Day Undated(std::optional<std::vector<DayPerformance>> performances) {
  // An absent list means that no row joined the day; the mapping creates the list with the first
  // row that does.
  return {DateTime(), std::move(performances)};
}

std::unique_ptr<ScheduleParser> Mapper() {
  // With no sheet and no store this parser is fit for the mapping methods alone, which use nothing
  // but the date parser. Run would dereference the null sheet.
  return NewScheduleParser(nullptr, std::make_unique<FakeDates>(), nullptr, kSheetURL, 15s);
}

TEST(MapScheduleTest, GroupsRowsIntoDays) {
  // Serves as both input and expected output, so the stray spaces and line breaks must survive.
  // The cell "Вальс, Полька" is cut at the comma alone, which leaves the space at the front of the
  // second number.
  DayPerformance full{
      " 17:30\n", "18:00 ", "  Дом культуры ", "Концерт\r\nвечерний", {{"Вальс"}, {" Полька"}},
      "красные "};
  // Whether a dated row closes a day depends on its index, not on whether a day was opened. With a
  // nameless d1 row at index 0 and d2 at index 1, the d2 row still pushes the untouched day, hence
  // the leading undated one. A skipped row's date is never looked at, so in the hyphen case C
  // joins d1. The last day is pushed after the loop, which is why even no rows give one day.
  struct Case {
    const char* name;
    std::vector<performance> rows;
    std::vector<Day> want;
  } cases[] = {
      {"no rows: one empty undated day", {}, {Undated(std::nullopt)}},
      {"rows before the first date form an undated day",
       {Row("", "A"), Row("d1", "B"), Row("", "C")},
       {Undated({{Perf("A")}}), Dated("d1", {Perf("B"), Perf("C")})}},
      {"a date at position 0 opens the first day",
       {Row("d1", "A"), Row("", "B")},
       {Dated("d1", {Perf("A"), Perf("B")})}},
      {"a skipped first row still counts as position 0",
       {Row("d1", ""), Row("d2", "B")},
       {Undated(std::nullopt), Dated("d2", {Perf("B")})}},
      {"a hyphen name skips the row and its date",
       {Row("d1", "A"), Row("d2", "-"), Row("", "C")},
       {Dated("d1", {Perf("A"), Perf("C")})}},
      {"only the exact hyphen skips",
       {Row("", " -"), Row("", "--"), Row("", "–"), Row("", "- ")},
       {Undated({{Perf(" -"), Perf("--"), Perf("–"), Perf("- ")}})}},
      {"the same date twice makes two days",
       {Row("d1", "A"), Row("d1", "B")},
       {Dated("d1", {Perf("A")}), Dated("d1", {Perf("B")})}},
      {"a row with a name and no date joins the day whatever else it holds",
       {Row("d1", "A"), {"", "вторник", "B", "x", "", "", "1", ""}},
       {Dated("d1", {Perf("A"), {"", "", "x", "B", {{"1"}}, ""}})}},
      {"texts are copied byte for byte, the weekday dropped",
       {{"d2", "пятница", full.Name, full.Place, full.TimeCollection, full.TimeStart,
         "Вальс, Полька", full.Costumes}},
       {Dated("d2", {full})}},
      {"empty rows are skipped",
       {Row("", ""), Row("d1", ""), {"", "", "", "x", "", "", "", ""}},
       {Undated(std::nullopt)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows are taken by value, so the mapping moves texts out of a copy and the case stays
    // intact.
    absl::StatusOr<std::vector<Day>> got = Mapper()->mapSchedule(c.rows);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(MapScheduleTest, RejectedDateFailsTheWholeMapping) {
  // A lone space is not an empty cell: it goes to the date parser and is rejected. The bad row is
  // third, so the two rows already grouped are dropped along with the error.
  for (const char* date : {" ", "15 марта"}) {
    SCOPED_TRACE(date);
    absl::StatusOr<std::vector<Day>> got =
        Mapper()->mapSchedule({Row("d1", "A"), Row("", "B"), Row(date, "C"), Row("d2", "D")});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), "rejected date");
  }
}

TEST(MapScheduleTest, EmptyDateIsTheZeroDateTimeWithoutAskingTheParser) {
  // The fake parser rejects an empty text as unknown, so a good result shows that it was not
  // called.
  absl::StatusOr<DateTime> got = Mapper()->mapDate("");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->IsZero());
}

TEST(MapNumbersTest, SplitsAtEveryComma) {
  // A text with n commas gives n + 1 pieces: a lone comma makes two empty ones. A semicolon does
  // not split.
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {""}},
      {"1,2", {"1", "2"}},
      {"1, 2", {"1", " 2"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {",", {"", ""}},
      {" Вальс ;Полька", {" Вальс ;Полька"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Number> want;
    for (const std::string& n : c.want) want.push_back(Number{n});
    EXPECT_EQ(ScheduleParser::mapNumbers(c.text), want);
  }
}

// The loop against a fake sheet, the real date parser and a store on a temporary file.
class RunTest : public support::ScratchDirTest {
 protected:
  void SetUp() override {
    // The base goes first because the store's path is built from its directory.
    ScratchDirTest::SetUp();
    storage_ = store::NewScheduleStorage((dir_ / "schedule.json").string());
  }

  // Runs the loop with `period` on the fake clock: whenever the loop waits, the clock moves to
  // the deadline it waits for, until `cycles` cycles have ended and the loop waits again.
  // Then stops it; returns what it logged. `waits_` holds every deadline the loop waited for.
  std::string RunCycles(absl::StatusOr<std::vector<performance>> rows, clock::Duration period,
                        size_t cycles, const std::function<void(size_t)>& during = nullptr) {
    return RunCycles(
        std::make_unique<FakeSheet>(sheet_, std::move(rows), during, [&] { return clock_.Now(); }),
        period, cycles);
  }
  // The cycle count is compared with all ends in the current sheet log, not just those of this
  // run. A log that already holds one end and a count of 2 give a single new cycle.
  std::string RunCycles(std::unique_ptr<sheet::IDataParser> sheet, clock::Duration period,
                        size_t cycles) {
    // Declared outside the block that holds the thread, so that the parser outlives the loop
    // running on it.
    auto parser = NewScheduleParser(std::move(sheet), dates::NewDateParser(), storage_, kSheetURL,
                                    period, status_, clock_);
    ::testing::internal::CaptureStderr();
    // Read before the thread starts: the loop takes its rhythm from the same clock, so its first
    // deadline is exactly start_ plus one period. Hooks on the loop's thread read start_ as well.
    start_ = clock_.Now();
    waits_.clear();
    {
      // Leaving the block requests the stop and joins, so each line the loop writes is out before
      // the captured text is fetched.
      std::jthread task([&](const std::stop_token& ctx) { parser->Run(ctx); });
      for (;;) {
        std::optional<clock::TimePoint> deadline = clock_.AwaitWaiter();
        if (!deadline) {
          ADD_FAILURE() << "the loop never waits again";
          break;
        }
        // Recorded before the check below, so the last deadline is kept though the clock never
        // moves to it. Two cycles with no overrun therefore leave three deadlines: 1, 2 and 3
        // periods.
        waits_.push_back(*deadline);
        if (sheet_->ends.size() >= cycles) break;  // the loop is idle between cycles
        clock_.AdvanceTo(*deadline);
      }
      // The jthread stops the loop.
    }
    return ::testing::internal::GetCapturedStderr();
  }

  // Deadlines, and times the sheet was called, in periods since the loop was started.
  std::vector<double> InPeriods(const std::vector<clock::TimePoint>& times,
                                clock::Duration period) const {
    std::vector<double> out;
    for (clock::TimePoint t : times) {
      // Taken as a floating-point duration so that fractions survive: 52.5 s over a period of 15 s
      // gives 3.5.
      out.push_back(std::chrono::duration<double>(t - start_) / period);
    }
    return out;
  }

  static size_t Count(std::string_view log, std::string_view line) {
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string_view::npos; at = log.find(line, at + 1)) {
      ++n;
    }
    return n;
  }

  std::shared_ptr<store::ScheduleStorage> storage_;
  // Replace it with a fresh log before a second run that should count its cycles from zero.
  std::shared_ptr<FakeSheet::Log> sheet_ = std::make_shared<FakeSheet::Log>();
  // Kept across runs within a test, so its totals add up; compare differences or reset by
  // recording a success.
  std::shared_ptr<status::ImportStatus> status_ = status::NewImportStatus();
  clock::FakeClock clock_;
  clock::TimePoint start_;
  std::vector<clock::TimePoint> waits_;
};

TEST_F(RunTest, StoresEachCycleFromOnePeriodAfterStart) {
  constexpr auto kPeriod = 15s;
  std::string log = RunCycles(std::vector<performance>{Row("15 марта", "Концерт")}, kPeriod, 2);

  // Nothing before the first tick, one period after start; then one cycle a period.
  EXPECT_THAT(InPeriods(waits_, kPeriod), ::testing::ElementsAre(1, 2, 3));
  EXPECT_THAT(InPeriods(sheet_->begins, kPeriod), ::testing::ElementsAre(1, 2));
  EXPECT_EQ(sheet_->urls[0], kSheetURL);
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("Error")));
  absl::StatusOr<std::vector<Day>> stored = storage_->GetSchedule();
  ASSERT_TRUE(stored.ok()) << stored.status();
  // Two cycles saved the same row, so one day shows that the second save replaced the first.
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].Date.Civil().cs.month(), 3);
  EXPECT_EQ((*stored)[0].Performances, std::vector<DayPerformance>{Perf("Концерт")});

  status::ImportStatus::Snapshot status = status_->Get();
  EXPECT_EQ(status.cycles_ok, sheet_->ends.size());
  EXPECT_EQ(status.cycles_failed, 0u);
  EXPECT_FALSE(status.last_failure);
  ASSERT_TRUE(status.last_success);
  EXPECT_EQ(status.last_attempt, status.last_success);
  // The clock stayed where the second cycle left it, because the run ended before moving on to the
  // third deadline.
  EXPECT_EQ(*status.last_success, clock_.WallNow());  // stamped by the loop's own clock
}

TEST_F(RunTest, StopEndsTheWait) {
  // The real clock, stopped whenever the stop comes, and the fake one, stopped in its wait.
  for (bool steady : {true, false}) {
    SCOPED_TRACE(steady ? "real clock" : "fake clock");
    // With a period of an hour no tick falls due, so an untouched sheet log shows that the stop,
    // not a tick, ended the wait.
    auto parser = NewScheduleParser(
        std::make_unique<FakeSheet>(sheet_, std::vector<performance>{}), dates::NewDateParser(),
        storage_, kSheetURL, std::chrono::hours(1), nullptr, steady ? clock::RealClock() : clock_);
    std::jthread task([&](const std::stop_token& ctx) { parser->Run(ctx); });
    if (!steady) {
      // Makes sure the loop is already asleep, so that the stop has to wake it. On the real clock
      // the stop may also arrive before the wait begins.
      ASSERT_TRUE(clock_.AwaitWaiter());
    }
    task.request_stop();
    task.join();  // hangs here if the loop sleeps through the stop
    EXPECT_TRUE(sheet_->begins.empty());
  }
}

TEST_F(RunTest, FailedCyclesAreLoggedAndTheNextTickTriesAgain) {
  // The date parser accepts this huge day number but the store refuses the resulting day, which
  // gives a failure in the save stage. The expected text is taken from the store itself.
  absl::StatusOr<DateTime> far = dates::NewDateParser()->Parse("4000000 марта");
  ASSERT_TRUE(far.ok());
  std::string refused(storage_->SaveSchedule({Day{*far, std::nullopt}}).message());
  ASSERT_FALSE(refused.empty());
  // Clears whatever the probing save may have left, since each case checks that the file does not
  // exist. Removing a missing file is no error.
  std::filesystem::remove(dir_ / "schedule.json");

  const std::string parse_failed = std::string("Error parse schedule: ") + kSheetURL + "\n";
  absl::Status download = absl::UnavailableError("Ошибка при скачивании таблицы: timed out");
  // With this payload the recorded reason is the bare cause, while the message keeps its prefix.
  // The cases without it expect the reason to equal the message.
  download.SetPayload(sheet::kReasonPayload, absl::Cord("timed out"));
  std::string rejected(dates::NewDateParser()->Parse(" ").status().message());
  struct Case {
    const char* name;
    absl::StatusOr<std::vector<performance>> rows;
    std::string line;
    status::Stage stage;
    std::string message, reason;
  } cases[] = {
      {"download fails", download, parse_failed, status::Stage::kParse,
       "Ошибка при скачивании таблицы: timed out", "timed out"},
      {"the sheet is not public", absl::FailedPreconditionError("Ошибка: статус код 404"),
       parse_failed, status::Stage::kParse, "Ошибка: статус код 404", "Ошибка: статус код 404"},
      {"a date cell is rejected", std::vector<performance>{Row("15 марта", "A"), Row(" ", "B")},
       parse_failed, status::Stage::kParse, rejected, rejected},
      {"the store refuses the schedule", std::vector<performance>{Row("4000000 марта", "A")},
       "Error save err: " + refused + " schedule: " + kSheetURL + "\n", status::Stage::kSave,
       refused, refused},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log makes the count of 2 mean two new cycles: the first fails and the second shows
    // the retry.
    sheet_ = std::make_shared<FakeSheet::Log>();
    status_->RecordSuccess(clock_.WallNow());  // failures since a success are counted afresh
    // The failure total grows from case to case, 2 after the first and 4 after the second, so the
    // difference is compared.
    const uint64_t failed_before = status_->Get().cycles_failed;
    std::string log = RunCycles(c.rows, 15s, 2);
    status::ImportStatus::Snapshot status = status_->Get();
    EXPECT_EQ(status.cycles_failed - failed_before, sheet_->ends.size());
    EXPECT_EQ(status.consecutive_failures, sheet_->ends.size());
    ASSERT_TRUE(status.last_failure);
    EXPECT_EQ(status.last_failure->stage, c.stage);
    EXPECT_EQ(status.last_failure->message, c.message);
    EXPECT_EQ(status.last_failure->reason, c.reason);
    EXPECT_EQ(status.last_attempt, status.last_failure->time);
    // The success was stamped before the run, and the clock has since moved two periods, 30 s, to
    // the last failure.
    EXPECT_LT(*status.last_success, status.last_failure->time);

    // Each cycle that ran to its end wrote exactly one line, and none of the inner messages.
    EXPECT_EQ(Count(log, c.line), sheet_->ends.size()) << log;
    EXPECT_EQ(sheet_->ends.size(), 2u);
    EXPECT_EQ(Count(log, "\n"), sheet_->ends.size()) << log;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "schedule.json"));
  }
}

// The row as the keeper counts it: the header is row 1 and a cell with line breaks is one row.
TEST_F(RunTest, RejectedDateNamesItsCellBesideTheSameMessage) {
  // The rejected date is at index 2 of the decoded rows, which is row 4 once the header and
  // counting from one are added. The quoted line breaks put the same cell on the sixth line of the
  // raw text, so counting lines would give the wrong place.
  const std::string csv =
      "ДАТА,НАЗВАНИЕ,МЕСТО\r\n"
      "1 марта,\"Концерт\r\nвечерний\",\"ДК\n(малый зал)\"\r\n"
      ",Парад,Площадь\r\n"
      "31 мартобря,Бал,ДК\r\n"
      "1 апреля,,\r\n";
  const std::string line = std::string("Error parse schedule: ") + kSheetURL + "\n";
  std::string log = RunCycles(std::make_unique<CsvSheet>(sheet_, csv), 15s, 1);
  // Comparing from the first "Error" ignores whatever stands before it, while anything logged
  // after the line would fail the check.
  EXPECT_EQ(log.substr(log.find("Error")), line);
  status::ImportStatus::Snapshot status = status_->Get();
  ASSERT_TRUE(status.last_failure);
  const status::Failure& f = *status.last_failure;
  EXPECT_EQ(f.message, "Неизвестный месяц: мартобря");
  EXPECT_EQ(f.reason, "Неизвестный месяц: мартобря");
  ASSERT_TRUE(f.where);
  EXPECT_EQ(f.where->row, 4);
  EXPECT_EQ(f.where->column, "ДАТА");
  EXPECT_EQ(f.where->text, "31 мартобря");
  EXPECT_EQ(status::Located(f), "строка 4, «ДАТА»: «31 мартобря» — Неизвестный месяц: мартобря");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "schedule.json"));

  // A failure that is not on a cell names none.
  RunCycles(absl::UnavailableError("Ошибка при скачивании таблицы: timed out"), 15s, 2);
  // The log already held the end of the CSV run, so that call ran one new cycle. A failed download
  // returns before the mapping, the step that fills in the cell.
  ASSERT_TRUE(status_->Get().last_failure);
  EXPECT_FALSE(status_->Get().last_failure->where);
}

// Each success records what its sheet looks like, replacing what the one before found.
TEST_F(RunTest, SuccessRecordsTheSheetsWarnings) {
  const std::string header = "ДАТА,НАЗВАНИЕ,МЕСТО,время СБОРА (для концерта),время НАЧАЛА\n";
  RunCycles(std::make_unique<CsvSheet>(sheet_, header + "33 января,Концерт,ДК,25:00,18:00\n"), 15s,
            1);
  status::ImportStatus::Snapshot status = status_->Get();
  EXPECT_EQ(status.cycles_ok, 1u);
  std::vector<std::string> kinds;
  for (const status::Warning& w : status.warnings) {
    kinds.emplace_back(status::WarningKindName(w.kind));
  }
  // A day beyond the end of January and an hour of 25 are reported without failing the cycle, and
  // the matcher fixes the order as well as the kinds.
  EXPECT_THAT(kinds, ::testing::ElementsAre("missing_column", "missing_column", "day_rollover",
                                            "bad_time"));
  EXPECT_EQ(status.warning_counts[static_cast<size_t>(status::WarningKind::kMissingColumn)], 2u);

  // Without a fresh log the single end from the first run would already satisfy the count, and the
  // loop would be stopped at its first wait with no cycle run.
  sheet_ = std::make_shared<FakeSheet::Log>();
  RunCycles(std::vector<performance>{Row("15 марта", "Концерт")}, 15s, 1);
  status = status_->Get();
  // The total carries on from the first run, while the warnings and their counts below describe
  // the latest sheet alone.
  EXPECT_EQ(status.cycles_ok, 2u);
  EXPECT_THAT(status.warnings, ::testing::IsEmpty());
  EXPECT_EQ(status.warning_counts, status::WarningCounts{});
}

TEST_F(RunTest, LongCycleLeavesOneTickWaitingAndDropsTheRest) {
  // In milliseconds so that half a period is exactly 7500 ms; in whole seconds 15 / 2 would be cut
  // to 7.
  constexpr std::chrono::milliseconds kPeriod = 15s;
  // The first cycle spans ticks 2 and 3 and ends halfway to tick 4.
  std::string log = RunCycles(std::vector<performance>{}, kPeriod, 3, [&](size_t call) {
    // The first cycle starts at 15 s with the next tick due at 30 s, and this moves the clock to
    // 52.5 s. The ticker then returns at once and advances by (22.5 / 15, cut to 1, plus 1)
    // periods, from 30 s to 60 s, which is tick 4.
    if (call == 0) clock_.AdvanceTo(start_ + 3 * kPeriod + kPeriod / 2);
  });
  // One missed tick was kept: the second cycle starts at once, before tick 4 is due; the other
  // was dropped: the third waits for tick 4 on the original rhythm.
  EXPECT_THAT(InPeriods(sheet_->begins, kPeriod), ::testing::ElementsAre(1, 3.5, 4));
  // The second cycle has no deadline here because its tick was already overdue and the loop did
  // not sleep.
  EXPECT_THAT(InPeriods(waits_, kPeriod), ::testing::ElementsAre(1, 4, 5));
}

}  // namespace
}  // namespace stage_wall::importer
