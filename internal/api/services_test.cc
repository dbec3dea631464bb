#include "internal/api/services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "internal/store/hand_written_files_for_test.h"
#include "internal/api/services_testing.h"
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
  for (const store::test_files::HandWrittenFile& c :
       store::test_files::HandWrittenFiles()) {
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

}  // namespace
}  // namespace stage_wall::api
