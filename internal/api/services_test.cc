#include "internal/api/services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/civil_time.h"
#include "internal/api/services_testing.h"
#include "internal/files/file.h"
#include "internal/store/hand_written_files_for_test.h"
#include "tests/support/fixtures.h"

namespace stage_wall::api {
namespace {

using models::DateTime;
using models::Day;
using models::DayPerformance;
using models::Number;

const bool kMoscow = support::UseLocalZone("Europe/Moscow");

std::string Flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(buffer.Dump(&slices).ok());
  std::string out;
  for (const grpc::Slice& s : slices)
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

DayPerformance Full(const std::string& tag) {
  DayPerformance p;
  p.TimeCollection = "17:30";
  p.TimeStart = "18:00";
  p.Place = "Дворец культуры «Юбилейный», большой зал";
  p.Name = "Праздничный концерт " + tag;
  p.Numbers = {{"Калинка"}, {"Хоровод «Берёзка»"}, {"Яблочко"}};
  p.Costumes = "красные сарафаны, кокошники";
  return p;
}

DateTime Local(int y, int m, int d) {
  return DateTime::Local(absl::FromCivil(absl::CivilDay(y, m, d), models::LocalZone()));
}

// The bytes the server sends are exactly those of the generated message's serializer.
TEST(SerializeDaysTest, MatchesTheGeneratedSerializer) {
  const absl::Time utc =
      absl::FromCivil(absl::CivilSecond(2025, 3, 8, 10, 20, 30), absl::UTCTimeZone());
  DayPerformance empty_texts;  // every string empty: an empty message
  DayPerformance numbers_only;
  numbers_only.Numbers = {{""}, {"1"}, {""}};  // a number with no name is still a (empty) message
  DayPerformance some_fields;
  some_fields.Place = "Сцена";
  some_fields.Costumes = "\n\t\"\\ \xF0\x9F\x92\x83";  // control characters, an emoji
  DayPerformance long_texts;
  long_texts.Name = std::string(200, 'a');     // two-byte length
  long_texts.Place = std::string(20000, 'b');  // three-byte length
  long_texts.Numbers = {{std::string(130, 'n')}};

  std::vector<Day> many;
  many.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    many.push_back(Day{Local(2025, 1, 1 + i),
                       std::vector<DayPerformance>{Full(std::to_string(i)), Full("б"), Full("в")}});
  }

  struct Case {
    const char* name;
    std::vector<Day> days;
  } cases[] = {
      {"no days", {}},
      {"zero date, absent performances", {Day()}},
      {"empty performance list", {Day{Local(2025, 3, 8), std::vector<DayPerformance>{}}}},
      {"empty texts", {Day{Local(2025, 3, 8), std::vector<DayPerformance>{empty_texts}}}},
      {"numbers only", {Day{DateTime(), std::vector<DayPerformance>{numbers_only}}}},
      {"some fields", {Day{Local(2025, 3, 8), std::vector<DayPerformance>{some_fields}}}},
      {"long texts", {Day{Local(2025, 3, 8), std::vector<DayPerformance>{long_texts, Full("x")}}}},
      {"dates in every zone",
       {Day{DateTime::UTC(utc), {}}, Day{DateTime::Fixed(utc, 5 * 3600), {}},
        Day{DateTime::Fixed(utc, -(3 * 3600 + 30 * 60)), {}},
        Day{DateTime::UTC(utc + absl::Milliseconds(500)), {}}, Day{Local(2025, 3, 8), {}}}},
      {"duplicates in order",
       {Day{Local(2025, 3, 9), std::vector<DayPerformance>{Full("1"), Full("1")}},
        Day{Local(2025, 3, 8), {}}, Day{Local(2025, 3, 8), {}}}},
      // A day's performances are written behind room for a header as long as the previous
      // day's: headers that grow and shrink from one day to the next.
      {"header lengths up and down",
       {Day{Local(2025, 3, 8), std::vector<DayPerformance>{some_fields}},
        Day{Local(2025, 3, 9), std::vector<DayPerformance>{long_texts}},
        Day{DateTime(), std::vector<DayPerformance>{}},
        Day{DateTime::Fixed(utc + absl::Milliseconds(500), 5 * 3600),
            std::vector<DayPerformance>{Full("x")}},
        Day{Local(2025, 3, 10), std::vector<DayPerformance>{long_texts, some_fields}}, Day(),
        Day{DateTime::UTC(utc), std::vector<DayPerformance>{numbers_only}}}},
      {"many days", many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = Flatten(SerializeDays(c.days));
    gulls::stage_wall::GetDaysRsp want;
    ToProto(std::vector<Day>(c.days), want);
    const std::string expected = want.SerializeAsString();
    // Compared by hand: a failure names the first differing byte instead of printing a megabyte.
    const size_t at =
        std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first - got.begin();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_EQ(at, got.size()) << "first difference at byte " << at;
    gulls::stage_wall::GetDaysRsp parsed;
    ASSERT_TRUE(parsed.ParseFromString(got));
    EXPECT_EQ(parsed.days_size(), static_cast<int>(c.days.size()));
  }
}

using GetDaysTest = support::ScratchDirTest;

// GetDays writes the reply straight from what the decoder reads, without records; its bytes equal
// those of the records that GetSchedule builds from the same file, and those the file stands for.
TEST_F(GetDaysTest, ReplyWithoutRecordsEqualsTheRecordsReply) {
  const std::string path = (dir_ / "schedule.json").string();
  auto storage = store::NewScheduleStorage(path);
  auto services = NewServices(storage);
  ::testing::internal::CaptureStderr();  // the store's log lines
  for (const store::test_files::HandWrittenFile& c : store::test_files::HandWrittenFiles()) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.file;
    grpc::ByteBuffer reply;
    ASSERT_TRUE(services->GetDays(nullptr, gulls::stage_wall::GetDaysReq(), &reply).ok());
    absl::StatusOr<std::vector<Day>> records = storage->GetSchedule();
    ASSERT_TRUE(records.ok()) << records.status();
    EXPECT_EQ(Flatten(reply), Flatten(SerializeDays(*records)));
    EXPECT_EQ(Flatten(reply), Flatten(SerializeDays(c.want)));
  }
  // A file that fails to decode fails the call with the decoder's message, whatever the writer
  // was given before the fault.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << R"([{"performances":[{"name":"a"}]},{"date":5}])";
  grpc::ByteBuffer reply;
  grpc::Status status = services->GetDays(nullptr, gulls::stage_wall::GetDaysReq(), &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "schedule file: day 2: \"date\" is a number, want a string");
  ::testing::internal::GetCapturedStderr();
}

// What a call answered: its status and, when it succeeded, the reply's bytes.
struct Answer {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  std::string bytes;
  const uint8_t* data = nullptr;  // where the reply's bytes lie
  grpc::ByteBuffer reply;         // keeps them there

  bool operator==(const Answer& o) const {
    return code == o.code && message == o.message && bytes == o.bytes;
  }
};

Answer Call(const Services& services) {
  Answer a;
  grpc::Status status = services.GetDays(nullptr, gulls::stage_wall::GetDaysReq(), &a.reply);
  a.code = status.error_code();
  a.message = status.error_message();
  if (status.ok()) {
    a.bytes = Flatten(a.reply);
    std::vector<grpc::Slice> slices;
    EXPECT_TRUE(a.reply.Dump(&slices).ok());
    if (!slices.empty()) a.data = slices.front().begin();
  }
  return a;
}

std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << "code " << a.code << " \"" << a.message << "\", " << a.bytes.size() << " bytes";
}

// A schedule file, and the same with one byte of a text changed.
std::string Encoded(const std::string& start) {
  std::vector<Day> days;
  for (int i = 0; i < 20; ++i) {
    DayPerformance p = Full(std::to_string(i));
    p.TimeStart = start;
    days.push_back(Day{Local(2025, 3, 1 + i), std::vector<DayPerformance>{p}});
  }
  std::string out;
  EXPECT_TRUE(store::EncodeSchedule(days, out).ok());
  return out;
}

// A call that reads the bytes of the last reply again is sent that reply, shared; any other
// bytes, or a failed read, give what a service that has kept nothing gives, and a failure
// forgets the kept reply. Every call still reads the file and logs it.
TEST_F(GetDaysTest, KeptReplyFollowsTheFileBytes) {
  const std::string path = (dir_ / "schedule.json").string();
  auto storage = store::NewScheduleStorage(path);
  auto services = NewServices(storage);
  const std::string a = Encoded("18:00"), b = Encoded("18:01");
  ASSERT_EQ(a.size(), b.size());
  enum Shares { kNew, kSame };
  struct Step {
    const char* name;
    std::optional<std::string> file;  // none: a directory stands at the path
    Shares shares;                    // the reply's bytes, against the last reply's
  } steps[] = {
      {"first read", a, kNew},
      {"same bytes rewritten", a, kSame},
      {"same bytes again", a, kSame},
      {"one byte changed, same length", b, kNew},
      {"the first bytes again", a, kNew},
      {"truncated", a.substr(0, a.size() / 2), kNew},
      {"the first bytes after a failed decoding", a, kNew},
      {"unreadable", std::nullopt, kNew},
      {"the first bytes after a failed read", a, kNew},
      {"emptied to no days", "[]", kNew},
  };
  ::testing::internal::CaptureStderr();
  int reads = 0;
  Answer previous;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::filesystem::remove_all(path);
    if (step.file) {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << *step.file;
      ++reads;
    } else {
      std::filesystem::create_directory(path);
    }
    Answer got = Call(*services);
    EXPECT_EQ(got, Call(*NewServices(storage)));
    if (step.shares == kSame) {
      EXPECT_EQ(got.data, previous.data);
    } else if (!got.bytes.empty()) {
      EXPECT_NE(got.data, previous.data);
    }
    if (got.code == grpc::StatusCode::OK) previous = std::move(got);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  int logged = 0;
  for (size_t at = 0; (at = log.find("load story from: " + path, at)) != std::string::npos; ++at) {
    ++logged;
  }
  EXPECT_EQ(logged, 2 * reads);  // each step's call and the fresh service's
}

// Calls in flight while the file is replaced each answer what the bytes they read give: the
// reply of one of the files, or the failure of the one that does not decode.
TEST_F(GetDaysTest, CallsWhileTheFileIsReplaced) {
  const std::string path = (dir_ / "schedule.json").string();
  auto storage = store::NewScheduleStorage(path);
  auto services = NewServices(storage);
  const std::string a = Encoded("18:00");
  const std::string files[] = {a, Encoded("18:01"), a.substr(0, a.size() - 1)};
  ::testing::internal::CaptureStderr();
  std::vector<Answer> want;
  for (const std::string& file : files) {
    ASSERT_TRUE(files::ReplaceFile(path, file).ok());
    want.push_back(Call(*NewServices(storage)));
  }
  ASSERT_EQ(want[2].code, grpc::StatusCode::INTERNAL);

  constexpr int kCallers = 4, kCalls = 300;
  std::vector<std::vector<int>> seen(kCallers, std::vector<int>(std::size(files) + 1));
  std::atomic<int> done = 0;
  {
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        for (int i = 0; i < kCalls; ++i) {
          const Answer got = Call(*services);
          size_t which = 0;
          while (which < std::size(files) && !(got == want[which])) ++which;
          ++seen[c][which];  // the last slot counts answers that are none of them
        }
        ++done;
      });
    }
    for (size_t i = 0; done < kCallers; ++i) {
      ASSERT_TRUE(files::ReplaceFile(path, files[i % std::size(files)]).ok());
    }
  }
  ::testing::internal::GetCapturedStderr();
  for (int c = 0; c < kCallers; ++c) EXPECT_EQ(seen[c][std::size(files)], 0) << "caller " << c;
}

}  // namespace
}  // namespace stage_wall::api
