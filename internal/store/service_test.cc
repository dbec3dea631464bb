/*
 * Checks the schedule's encoder, decoder and file storage. Encoder tests compare exact bytes;
 * decoder tests check records and messages, and set the quick reading against the full one over a
 * long list of files. Storage tests work in a scratch directory and look at content, mode,
 * leftover files and log lines, the last by capturing stderr. Encoded() serves both halves, giving
 * the bytes that a saved file must hold.
 */
#include "internal/store/service.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "absl/strings/escaping.h"
#include "absl/strings/str_replace.h"
#include "absl/time/civil_time.h"
#include "internal/store/codec_testing.h"
#include "internal/store/hand_written_files_for_test.h"
#include "tests/support/fixtures.h"
#include "tests/support/status_matchers.h"

namespace stage_wall::store {
namespace {

namespace fs = std::filesystem;
using models::DateTime;
using models::Day;
using models::DayPerformance;
using models::Number;

// Dates in these tests are read in Moscow time; set before the local zone is first looked up.
const bool kMoscow = support::UseLocalZone("Europe/Moscow");

using test_files::MoscowMidnight;
using test_files::Performance;
using test_files::UTCMidnight;

// EXPECT and not ASSERT, because a failed ASSERT returns without a value and so cannot be used in
// a function that returns one.
std::string Encoded(const std::vector<Day>& days) {
  std::string out;
  absl::Status s = EncodeSchedule(days, out);
  EXPECT_TRUE(s.ok()) << s;
  return out;
}

TEST(EncodeScheduleTest, WritesTheExactFileFormat) {
  DayPerformance full;
  full.TimeCollection = "10:00";
  full.TimeStart = "";
  full.Place = "ДК «Дружба»";
  full.Name = "a&b<c>d\"e\\f/g\x7fh";
  full.Numbers = {{"Калинка"}, {""}};
  full.Costumes = "line\nbreak\ttab\r\b\f\x01\x1f";
  DayPerformance long_text;  // longer than one 16-byte block, escapes in the second
  // The first word is 8 letters of 2 bytes and fills the first 16 bytes exactly, so the first <
  // stands at offset 18.
  long_text.Name = "Праздник: <Калинка> & \"Барыня\"\xe2\x80\xa8конец\\";
  DayPerformance unicode;
  unicode.Name =
      "\xe2\x80\xa8|\xe2\x80\xa9|\xef\xbf\xbd|\xff|\xc3|\xe2\x82|\xed\xa0\x80|\xf0\x9f\x98\x80";

  // A day without a list is written as null and one with an empty list as [], while a performance
  // without numbers gets []. The last row's instant is half a second past midnight UTC on 8 March;
  // at an offset of 5 hours it reads 05:00:00.5+05:00.
  struct Case {
    const char* name;
    std::vector<Day> days;
    const char* want;
  } cases[] = {
      {"no days", {}, "[]"},
      {"no performance list", {Day{}}, R"([{"date":"0001-01-01T00:00:00Z","performances":null}])"},
      {"empty performance list",
       {Day{MoscowMidnight(2025, 3, 8), std::vector<DayPerformance>{}}},
       R"([{"date":"2025-03-08T00:00:00+03:00","performances":[]}])"},
      {"every member, escapes",
       {Day{UTCMidnight(2025, 3, 15), std::vector<DayPerformance>{full, Performance("")}}},
       R"([{"date":"2025-03-15T00:00:00Z","performances":[{"time_collection":"10:00",)"
       R"("time_start":"","place":"ДК «Дружба»","name":"a\u0026b\u003cc\u003ed\"e\\f/g)"
       "\x7f"
       R"(h","numbers":[{"name":"Калинка"},{"name":""}],"costumes":"line\nbreak\ttab\r\b\f)"
       R"(\u0001\u001f"},{"time_collection":"","time_start":"","place":"","name":"",)"
       R"("numbers":[],"costumes":""}]}])"},
      {"long text",
       {Day{UTCMidnight(2025, 3, 15), std::vector<DayPerformance>{long_text}}},
       R"([{"date":"2025-03-15T00:00:00Z","performances":[{"time_collection":"",)"
       R"("time_start":"","place":"","name":"Праздник: \u003cКалинка\u003e \u0026 \"Барыня\")"
       R"(\u2028конец\\","numbers":[],"costumes":""}]}])"},
      {"line separators, invalid bytes",
       {Day{DateTime::Fixed(absl::FromUnixNanos(1741392000500000000), 5 * 3600),
            std::vector<DayPerformance>{unicode}}},
       R"([{"date":"2025-03-08T05:00:00.5+05:00","performances":[{"time_collection":"",)"
       R"("time_start":"","place":"","name":"\u2028|\u2029|)"
       "\xef\xbf\xbd"
       R"(|\ufffd|\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd|)"
       "\xf0\x9f\x98\x80"
       R"(","numbers":[],"costumes":""}]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encoded(c.days), c.want);
  }
}

TEST(EncodeScheduleTest, YearOutsideFourDigitsFailsAndLeavesOutputAlone) {
  std::string out = "kept";
  Day far{UTCMidnight(10000, 1, 1), std::nullopt};
  // Day{} can be encoded and the year 10000 cannot, so the failure comes at the second day, when
  // part of the output may already have been made.
  EXPECT_FALSE(EncodeSchedule({Day{}, far}, out).ok());
  EXPECT_EQ(out, "kept");
}

TEST(DecodeScheduleTest, ReadsHandWrittenFiles) {
  for (const test_files::HandWrittenFile& c : test_files::HandWrittenFiles()) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::vector<Day>> got = DecodeSchedule(c.file);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DecodeScheduleTest, RejectsMalformedFiles) {
  struct Case {
    const char* name;
    std::string file;
    std::string message;  // a part of it
  } cases[] = {
      {"empty file", "", "invalid JSON"},
      {"white space only", "  \n", "invalid JSON"},
      {"truncated", R"([{"date":"2025-03-08T00:00:00Z")", "invalid JSON"},
      {"trailing data", "[] x", "invalid JSON"},
      {"second value", "[][]", "invalid JSON"},
      {"top level object", "{}", "the top level is an object, want an array"},
      {"top level string", R"("[]")", "the top level is a string, want an array"},
      {"day not an object", "[5]", "day 1 is a number, want an object"},
      {"date a number", R"([{"date":5}])", R"(day 1: "date" is a number, want a string)"},
      {"date not RFC 3339", R"([{"date":"2025-03-08"}])", "day 1: parsing time"},
      {"date lower-case t and z", R"([{"date":"2025-03-08t00:00:00z"}])", "day 1: parsing time"},
      {"day not in month", R"([{"date":"2025-02-29T00:00:00Z"}])", "day 1: parsing time"},
      {"offset hour 24", R"([{"date":"2025-03-08T00:00:00+24:00"}])", "day 1: parsing time"},
      {"performances an object", R"([{"performances":{}}])",
       R"(day 1: "performances" is an object, want an array)"},
      {"performance an array", R"([{"performances":[[]]}])",
       "day 1: performance 1 is an array, want an object"},
      {"name a number", R"([{"performances":[{"name":1}]}])",
       R"(day 1, performance 1: "name" is a number, want a string)"},
      {"costumes a boolean", R"([{"performances":[{"costumes":false}]}])",
       R"(day 1, performance 1: "costumes" is a boolean, want a string)"},
      {"numbers a string", R"([{"performances":[{"numbers":"x"}]}])",
       R"(day 1, performance 1: "numbers" is a string, want an array)"},
      {"number name an object", R"([{"performances":[{"numbers":[{"name":{}}]}]}])",
       R"(day 1, performance 1, number 1: "name" is an object, want a string)"},
      {"broken JSON in an unknown member", R"([{"x":[1 2]}])", "invalid JSON"},
      {"broken JSON beside a number beyond double", R"([{"x":1e400,"y":[1 2]}])", "invalid JSON"},
      {"a leading zero beside a lone surrogate", R"([{"x":"\ud800","y":01}])", "invalid JSON"},
      {"a short escape", R"([{"x":1e400,"y":"\u12"}])", "invalid JSON"},
      {"deep nesting left open", "[{\"x\":" + std::string(2000, '[') + "]}]", "invalid JSON"},
      {"a control character in a string", "[{\"x\":1e400,\"y\":\"a\x01\"}]", "invalid JSON"},
      {"trailing data after a rewritten file", R"([{"x":1e400}] 1)", "invalid JSON"},
      {"invalid byte outside strings", "[\xff]", "invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(DecodeSchedule(c.file), support::StatusIs(absl::StatusCode::kInvalidArgument,
                                                          "schedule file: " + c.message));
  }
  // Empty objects count too: the fault lies in the second element of both lists, hence day 2,
  // performance 2.
  EXPECT_EQ(DecodeSchedule(R"([{},{"performances":[{},{"name":7}]}])").status().message(),
            "schedule file: day 2, performance 2: \"name\" is a number, want a string");
  // A number the parser cannot hold is still a number where a text belongs.
  EXPECT_EQ(DecodeSchedule(R"([{"performances":[{"place":1e400}]}])").status().message(),
            "schedule file: day 1, performance 1: \"place\" is a number, want a string");
}

// A sink that keeps the records and counts the readings that started over.
class CountingBuilder final : public IScheduleSink {
 public:
  // The days of the abandoned reading must go as well, or they would stay in front of those of the
  // new one.
  void Restart() override {
    ++restarts;
    days.Restart();
  }
  void BeginDay() override { days.BeginDay(); }
  void AddPerformance(const PerformanceView& p) override { days.AddPerformance(p); }
  void EndDay(const DateTime& date, bool has_performances) override {
    days.EndDay(date, has_performances);
  }

  DayBuilder days;
  int restarts = 0;
};

// A schedule whose texts need every kind of escape the encoder writes.
std::vector<Day> Tricky() {
  DayPerformance p =
      Performance("a&b<c>d\"e\\f/g\nh\ti\x01\xe2\x80\xa8|\xff|😀", {"Калинка", "", "\""});
  p.TimeCollection = "17:30";
  p.Place = std::string(300, 'x') + "\n";
  p.Costumes = "\\";
  // Four shapes of day: with performances, with neither date nor list, with an empty list, and
  // with a time to the nanosecond at its own offset. The last is
  // 2025-03-08T00:00:00.123456789+05:00, so lost digits or a changed offset would show.
  return {Day{MoscowMidnight(2025, 3, 8), std::vector<DayPerformance>{p, Performance("")}}, Day{},
          Day{UTCMidnight(2025, 1, 1), std::vector<DayPerformance>{}},
          Day{DateTime::Fixed(absl::FromUnixNanos(1741374000123456789), 5 * 3600),
              std::vector<DayPerformance>{Performance("n", {"1", "2"})}}};
}

// A file as the encoder writes it is read in one pass, with no second reading.
TEST(DecodeScheduleTest, ReadsTheEncodersFilesInOnePass) {
  std::vector<Day> tricky_read = Tricky();  // the invalid byte comes back as U+FFFD
  tricky_read[0].Performances->at(0).Name = "a&b<c>d\"e\\f/g\nh\ti\x01\xe2\x80\xa8|\xef\xbf\xbd|😀";
  struct Case {
    const char* name;
    std::vector<Day> days, want;
  } cases[] = {
      {"no days", {}, {}},
      {"every escape", Tricky(), tricky_read},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingBuilder sink;
    ASSERT_TRUE(DecodeSchedule(Encoded(c.days), sink).ok());
    // The records would come out right after a second reading too; the count is what shows that
    // none was needed.
    EXPECT_EQ(sink.restarts, 0);
    EXPECT_EQ(sink.days.days(), c.want);
  }
}

// DecodeSchedule reads a file quickly when it can and in full otherwise: either way the status
// (message included) and the records are those of the full reading.
TEST(DecodeScheduleTest, QuickAndFullReadingsAgree) {
  // Good and bad files stand side by side without an expected result, since the two readings are
  // judged against each other; a new file can be added just as it is. The row with a NUL needs its
  // length given, as a plain literal would end before it. The last row nests 1500 deep, beyond
  // kRewriteMaxDepth, in a member that selects no field.
  std::vector<std::string> files = {
      // Laid out otherwise than the encoder does.
      R"( [ { "date" : "2025-03-08T00:00:00Z" , "performances" : [ { "name" : "x" ,)"
      R"( "numbers" : [ { "name" : "y" } , null ] } , null ] } ] )"
      "\n\t\r",
      R"([{"performances":[{"costumes":"c","numbers":[{"name":"n"}],"name":"x",)"
      R"("time_collection":"t"}],"date":"2025-03-08T00:00:00Z"}])",
      R"([{"performances":[{"time_collection":"a","time_start":"b","place":"c","name":"d",)"
      R"("numbers":[],"costumes":"e"},{"time_collection":"a","time_start":"b","place":"c",)"
      R"("name":"d","numbers":[{"name":"x"}],"costumes":"e","place":"again"}]}])",
      // Members given twice.
      R"([{"performances":[{"name":"a","name":"b","name":null}]}])",
      R"([{"performances":[{"numbers":[{"name":"a"}],"numbers":null}]}])",
      R"([{"performances":[{"numbers":[{"name":"a"}],"numbers":[{"name":"b","name":"c"}]}]}])",
      R"([{"date":"2025-03-08T00:00:00Z","date":"2025-03-09T00:00:00+03:00"}])",
      R"([{"date":"2025-03-08T00:00:00Z","date":null}])",
      R"([{"date":"2025-03-08T00:00:00Z","date":"2025-02-30T00:00:00Z"}])",
      R"([{"performances":[{"name":"a"}],"performances":[{"name":"b"}]}])",
      R"([{"performances":[{"name":"a"}],"performances":null}])",
      R"([{"performances":null,"performances":[{"name":"b"}]}])",
      R"([{"performances":[{"name":"a"}],"Performances":[{"name":7}]}])",
      // Escapes.
      R"([{"d\u0061te":"2025-03-08T00:00:00Z","performances":[{"n\u0061me":"x"}]}])",
      R"([{"performances":[{"name":"\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC\ud83d\ude00\u0000"}]}])",
      R"([{"performances":[{"name":"\ud800"}]}])",
      R"([{"performances":[{"name":"\udc00x"}]}])",
      R"([{"performances":[{"name":"\ud800\u0041"}]}])",
      R"([{"performances":[{"name":"\ud800\udbff"}]}])",
      R"([{"performances":[{"name":"\udbff\udfff\ud800\udc00"}]}])",
      R"([{"performances":[{"name":"\x"}]}])",
      R"([{"performances":[{"name":"\u12G4"}]}])",
      R"([{"performances":[{"name":"\U0041"}]}])",
      R"([{"performances":[{"name":"\u12"}]}])",
      "[{\"performances\":[{\"name\":\"tab\tin\x7f\"}]}]",
      "[{\"performances\":[{\"name\":\"a\xff\"}]}]",
      "[{\"performances\":[{\"name\xc3\":\"a\"}]}]",
      // Nulls and words.
      "[nul]",
      "[nullx]",
      R"([null"x"])",
      R"([{"date":nullx}])",
      R"([{"performances":[{"name":null1}]}])",
      R"([{"performances":[{"name":nul}]}])",
      R"([{"performances":[{"name":true}]}])",
      " null ",
      "null x",
      // What surrounds the top level.
      "\xef\xbb\xbf[]",
      std::string("[]\0", 3),
      "[\f]",
      "[],",
      "[]]",
      "[[]]",
      // Faults after days already read.
      R"([{"performances":[{"name":"a"}]},{"x":1}])",
      R"([{"performances":[{"name":"a"}]},{"date":5}])",
      R"([{"performances":[{"name":"a"}]},{"performances":[{"name":"b","x":[1 2]}]}])",
      // Wrong types and unknown members at every level.
      R"([{"performances":{}}])",
      R"([{"performances":"x"}])",
      R"([{"performances":[[]]}])",
      R"([{"performances":[{"numbers":{}}]}])",
      R"([{"performances":[{"numbers":[5]}]}])",
      R"([{"performances":[{"numbers":[{"name":"a","title":"b"}]}]}])",
      R"([{"performances":[{"name":1e400}]}])",
      R"([{"performances":[{"name":"a","x":"\ud800"}]}])",
      R"([{"x":1e400,"performances":[{"name":"a"}]}])",
      "[{\"x\":" + std::string(1500, '[') + std::string(1500, ']') + "}]",
  };
  for (const test_files::HandWrittenFile& c : test_files::HandWrittenFiles())
    files.push_back(c.file);
  // Every beginning of an encoder's file: cut in a text, an escape, a key, between tokens.
  const std::string encoded = Encoded(Tricky());
  // Lengths run from 0 to one short of the whole, so none of these holds the final ] and each is
  // malformed; the two readings must agree on the message.
  for (size_t n = 0; n < encoded.size(); ++n) files.push_back(encoded.substr(0, n));

  for (const std::string& file : files) {
    SCOPED_TRACE(absl::CEscape(file));
    DayBuilder quick, full;
    const absl::Status quick_status = DecodeSchedule(file, quick);
    const absl::Status full_status = DecodeScheduleFully(file, full);
    EXPECT_EQ(quick_status, full_status);
    // After a failure the sinks may hold different parts of the file, which callers are to throw
    // away, so records are compared on success alone.
    if (quick_status.ok() && full_status.ok()) {
      EXPECT_EQ(quick.days(), full.days());
    }
  }
}

// A store on a fresh directory; umask 022.
class ScheduleStorageTest : public support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    path_ = (dir_ / "schedule.json").string();
    // The umask belongs to the whole process, so TearDown puts the old one back. With 022 a mode
    // of 0777 comes out as 0755 wherever the tests run.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    ScratchDirTest::TearDown();
  }

  // Gives an empty string when the file cannot be opened, so a missing file shows up as a mismatch
  // with the expected text.
  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Write(const std::string& bytes) const { std::ofstream(path_, std::ios::binary) << bytes; }
  // The order of directory_iterator is unspecified; comparing the result with a list works for the
  // single name the tests expect, and would need sorting for more.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    return names;
  }
  mode_t Mode() const {
    struct stat st {};
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    // Drops the file type and keeps the permission, set-id and sticky bits.
    return st.st_mode & 07777;
  }

  // Gives two days more than asked for, one without a list and one with an empty list, so that
  // tests using it cover both. Sample(1) has 3 days; Sample(30) runs from 1 to 30 March and has
  // 32.
  static std::vector<Day> Sample(int days) {
    std::vector<Day> out;
    for (int i = 0; i < days; ++i) {
      out.push_back(Day{MoscowMidnight(2025, 3, 1 + i),
                        std::vector<DayPerformance>{Performance("Концерт & бал", {"Калинка"})}});
    }
    out.push_back(Day{});
    out.push_back(Day{UTCMidnight(2025, 1, 1), std::vector<DayPerformance>{}});
    return out;
  }

  std::string path_;
  mode_t old_umask_ = 0;
};

TEST_F(ScheduleStorageTest, SaveThenGetRoundTrips) {
  auto storage = NewScheduleStorage(path_);
  std::vector<Day> days = Sample(3);
  // A negative offset with minutes and a full nanosecond part: the instant is 19:00 UTC on 7
  // March, so the local time is 09:30:00.123456789-09:30.
  days[0].Date = DateTime::Fixed(absl::FromUnixNanos(1741374000123456789), -(9 * 3600 + 30 * 60));

  testing::internal::CaptureStderr();
  ASSERT_TRUE(storage->SaveSchedule(days).ok());
  absl::StatusOr<std::vector<Day>> got = storage->GetSchedule();
  std::string log = testing::internal::GetCapturedStderr();

  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(*got, days);
  EXPECT_NE(log.find(" save story to: " + path_ + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" load story from: " + path_ + "\n"), std::string::npos) << log;
  EXPECT_EQ(Read(), Encoded(days));
  EXPECT_EQ(Mode(), 0755u);  // 0777 less the umask
}

TEST_F(ScheduleStorageTest, SaveReplacesTheWholeFileAndKeepsItsPermissions) {
  auto storage = NewScheduleStorage(path_);
  // Much longer than the next save, so any tail left from it would show in the content.
  ASSERT_TRUE(storage->SaveSchedule(Sample(20)).ok());
  ::chmod(path_.c_str(), 0640);
  std::vector<Day> shorter = Sample(1);
  ASSERT_TRUE(storage->SaveSchedule(shorter).ok());
  std::string first = Read();
  // A second save of the same days has to give the same bytes, and the mode set by hand has to
  // last through both replacements.
  ASSERT_TRUE(storage->SaveSchedule(shorter).ok());
  EXPECT_EQ(Read(), first);  // byte-identical
  EXPECT_EQ(first, Encoded(shorter));
  EXPECT_EQ(Mode(), 0640u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"schedule.json"});
}

TEST_F(ScheduleStorageTest, SaveAfterACrashedSaveLeavesNoStrayFile) {
  // What a save killed between writing and renaming leaves behind.
  std::string stray = path_ + ".tmp";
  std::ofstream(stray, std::ios::binary) << "[{\"date\":";
  ::chmod(stray.c_str(), 0600);

  auto storage = NewScheduleStorage(path_);
  std::vector<Day> days = Sample(2);
  ASSERT_TRUE(storage->SaveSchedule(days).ok());
  EXPECT_EQ(Read(), Encoded(days));
  EXPECT_EQ(Mode(), 0755u);  // a new file's bits, not the stray file's
  EXPECT_EQ(Entries(), std::vector<std::string>{"schedule.json"});
}

TEST_F(ScheduleStorageTest, LeftoverThatCannotBeRemovedFailsTheSaveWithItsReason) {
  // A leftover the next save cannot clear away (here a directory in its place) fails the save with
  // the reason it cannot, and the file keeps its content.
  Write("previous");
  fs::create_directory(path_ + ".tmp");
  absl::Status status = NewScheduleStorage(path_)->SaveSchedule(Sample(1));
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find("open " + path_ + ".tmp"), std::string::npos) << status;
  EXPECT_NE(status.message().find(std::strerror(EISDIR)), std::string::npos) << status;
  EXPECT_EQ(Read(), "previous");
}

TEST_F(ScheduleStorageTest, FailedSaveKeepsThePreviousContent) {
  auto storage = NewScheduleStorage(path_);
  Write("previous");

  // Encoding fails: the file is not touched.
  std::vector<Day> far = Sample(1);
  far.push_back(Day{UTCMidnight(10000, 1, 1), std::nullopt});
  testing::internal::CaptureStderr();
  EXPECT_FALSE(storage->SaveSchedule(far).ok());
  // SaveSchedule logs after the file has been replaced, so a failed save is silent.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(Read(), "previous");

  // Writing fails midway (the file size limit stands in for a full disk).
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process; ignored, it lets the write over the limit fail with an
  // error that the save can report.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Lowers the soft limit alone, so the process may raise it again without privileges. Sample(5)
  // encodes to seven days, far more than 16 bytes, so the write breaks off partway.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the handler go back before the status is checked, so that a failed check leaves
  // neither in force for later tests.
  absl::Status status = storage->SaveSchedule(Sample(5));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find("write " + path_), std::string::npos) << status;
  EXPECT_EQ(Read(), "previous");
  EXPECT_EQ(Entries(), std::vector<std::string>{"schedule.json"});  // the new file is gone

  // The directory cannot be written (root may write anyway).
  if (::geteuid() != 0) {
    // Without write permission no file can be made or renamed in the directory; the permissions
    // left are enough for Read() to open the old one.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(storage->SaveSchedule(Sample(1)).ok());
    EXPECT_EQ(Read(), "previous");
  }
}

TEST_F(ScheduleStorageTest, SaveIntoMissingDirectoryNamesPathAndReason) {
  std::string path = (dir_ / "missing" / "schedule.json").string();
  // Making the storage touches nothing on disk, so the missing directory comes to light at the
  // save.
  absl::Status status = NewScheduleStorage(path)->SaveSchedule(Sample(1));
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find(path), std::string::npos) << status;
  EXPECT_NE(status.message().find("No such file or directory"), std::string::npos) << status;
}

// GetSchedule reports every failure alike; ReadFile, which the status page uses, keeps the
// system's reason.
TEST_F(ScheduleStorageTest, UnreadableFileIsNotFoundAndLogsNothing) {
  // A directory can be opened for reading and fails at the read itself, so its reason begins with
  // "read" and the others' with "open". The %s in a reason stands for the path and is filled in
  // below.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    absl::StatusCode code;
    const char* reason;
  } cases[] = {
      {"missing", [](const std::string&) {}, absl::StatusCode::kNotFound,
       "open %s: No such file or directory"},
      {"a directory", [](const std::string& p) { fs::create_directory(p); },
       absl::StatusCode::kFailedPrecondition, "read %s: Is a directory"},
      {"no read permission",
       [](const std::string& p) {
         std::ofstream(p) << "[]";
         fs::permissions(p, fs::perms::none);
       },
       absl::StatusCode::kPermissionDenied, "open %s: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Root can open the file whatever its mode.
    if (std::string_view(c.name) == "no read permission" && ::geteuid() == 0) continue;
    // The name holds a literal %s, so a path that was itself used as a format string would come
    // out garbled. StrReplaceAll does not look at replaced text again, so the expected reason
    // keeps the %s of the name.
    std::string path = (dir_ / (std::string(c.name) + "%s.json")).string();
    c.make(path);
    testing::internal::CaptureStderr();
    absl::StatusOr<std::vector<Day>> got = NewScheduleStorage(path)->GetSchedule();
    // The load line follows a successful read, so nothing is logged here.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), "story file " + path + " not found");
    std::string bytes;
    const absl::Status read = NewScheduleStorage(path)->ReadFile(bytes);
    EXPECT_EQ(read.code(), c.code) << read;
    EXPECT_EQ(read.message(), absl::StrReplaceAll(c.reason, {{"%s", path}}));
  }
}

TEST_F(ScheduleStorageTest, ReleasedReadersGiveTheirMemoryBackAndReadsGoOn) {
  auto storage = NewScheduleStorage(path_);
  ASSERT_TRUE(storage->SaveSchedule(Sample(30)).ok());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(storage->GetSchedule().ok());
  // The read kept its buffer of the file's bytes, at least.
  EXPECT_GE(ReleaseKeptReaders(), Read().size());
  // The first call emptied the pool, and Read() goes through a plain stream that takes no reader,
  // so there is nothing left to free.
  EXPECT_EQ(ReleaseKeptReaders(), 0u);
  absl::StatusOr<std::vector<Day>> again = storage->GetSchedule();
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(*again, Sample(30));
  // The read after the release put a reader back. The total is checked as a lower bound, because a
  // buffer's capacity may exceed the file's size and more than one buffer is counted.
  EXPECT_GE(ReleaseKeptReaders(), Read().size());
}

TEST_F(ScheduleStorageTest, UndecodableFileIsLoggedThenFails) {
  Write("");
  testing::internal::CaptureStderr();
  absl::StatusOr<std::vector<Day>> got = NewScheduleStorage(path_)->GetSchedule();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(got.ok());
  // The line is written between reading and decoding, so it appears even though the content then
  // fails to decode.
  EXPECT_NE(log.find(" load story from: " + path_ + "\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace stage_wall::store
