// The built service imports the sheet of a fake spreadsheet service on its first tick and serves
// it exactly; a sheet that fails on the next tick is logged with the sheet link and leaves the
// stored file as it was. The test binary's short period keeps it to a few seconds.
#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/dates/parser.h"
#include "internal/models/date_time.h"
#include "proto/main.grpc.pb.h"
#include "tests/support/child.h"
#include "tests/support/fake_sheets.h"
#include "tests/support/fixtures.h"
#include "tests/support/settings.h"

namespace stage_wall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Cyrillic throughout, quoted cells with commas, doubled quotes and line breaks (CRLF and LF),
// blanks kept, "-" and nameless rows skipped (a skipped row's date too), rows before the first
// date forming an undated day.
constexpr char kSheet[] =
    "ДАТА,день недели,НАЗВАНИЕ,МЕСТО,время СБОРА (для концерта),время НАЧАЛА,ЧТО ТАНЦУЕМ,"
    "КОСТЮМЫ\r\n"
    ",,Репетиция,Зал №1,,19:00,,\r\n"
    "15 марта,сб,Концерт «Весна»,\"ДК \"\"Звезда\"\", большой зал\",\"17:00\r\nу служебного "
    "входа\",18:00,\"Калинка, Барыня,Кадриль\",красные & белые\r\n"
    ",,-,Нигде,,,,\r\n"
    ",,Фестиваль,  Парк  ,16:00,17:00,Вальс,\"синие\nс лентами\"\r\n"
    "1 апреля,вт,-,,,,,\r\n"
    "2 мая,пт,Гастроли,Казань,,,\"Яблочко,,Полька,\",<народные>\r\n"
    ",,,,,,,\r\n";

// What GetDays serves for it; DATE1 and DATE2 stand for the dates of "15 марта" and "2 мая".
constexpr char kReply[] = R"pb(
  days {
    date: "0001-01-01 00:00:00 +0000 UTC"
    performances {
      name: "Репетиция"
      place: "Зал №1"
      time_start: "19:00"
      numbers { name: "" }
    }
  }
  days {
    date: "DATE1"
    performances {
      name: "Концерт «Весна»"
      place: "ДК \"Звезда\", большой зал"
      time_collection: "17:00\nу служебного входа"
      time_start: "18:00"
      numbers { name: "Калинка" }
      numbers { name: " Барыня" }
      numbers { name: "Кадриль" }
      costumes: "красные & белые"
    }
    performances {
      name: "Фестиваль"
      place: "  Парк  "
      time_collection: "16:00"
      time_start: "17:00"
      numbers { name: "Вальс" }
      costumes: "синие\nс лентами"
    }
  }
  days {
    date: "DATE2"
    performances {
      name: "Гастроли"
      place: "Казань"
      numbers { name: "Яблочко" }
      numbers { name: "" }
      numbers { name: "Полька" }
      numbers { name: "" }
      costumes: "<народные>"
    }
  }
)pb";

// The same sheet with a date cell the date parser rejects (a single blank) in its last row.
constexpr char kRejectedDate[] =
    "ДАТА,НАЗВАНИЕ\r\n"
    "15 марта,Концерт\r\n"
    " ,Фестиваль\r\n";

// The date of a cell as GetDays renders it, by the service's own date parser and renderer.
std::string DateText(std::string_view cell) {
  absl::StatusOr<models::DateTime> date = dates::NewDateParser()->Parse(cell);
  return date.ok() ? models::FormatText(*date) : "";
}

grpc::Status GetDays(gulls::stage_wall::GetDaysRsp& reply) {
  auto stub = gulls::stage_wall::stageWall::NewStub(
      grpc::CreateChannel("127.0.0.1:8080", grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 5s);
  reply.Clear();
  return stub->GetDays(&context, gulls::stage_wall::GetDaysReq(), &reply);
}

using ImportTest = support::ScratchDirTest;

TEST_F(ImportTest, ImportsOnTheFirstTickAndKeepsTheFileWhenTheSheetFails) {
  const std::string origin(support::kLocalSheetsOrigin);
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  const uint16_t sheets_port =
      static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
  for (uint16_t port : {uint16_t{8080}, uint16_t{8090}, sheets_port}) {
    if (!support::PortFree(port))
      GTEST_SKIP() << "port " << port << " is in use by another process";
  }
  support::FakeSheets sheets(dir_, {kSheet}, sheets_port);
  ASSERT_TRUE(sheets.ok());

  gulls::stage_wall::GetDaysRsp want;
  std::string text = kReply;
  text.replace(text.find("DATE1"), 5, DateText("15 марта"));
  text.replace(text.find("DATE2"), 5, DateText("2 мая"));
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &want));

  // The default schedule path, under the working directory. The loop starts after the process
  // does, so its first tick cannot come sooner than one period after this.
  const auto spawned = std::chrono::steady_clock::now();
  support::Child service(STAGE_WALL_BINARY, {}, dir_, {{"SCHEDULE_FILENAME", std::nullopt}});
  ASSERT_TRUE(service.WaitFor("Serving gRPC-Gateway on http://0.0.0.0:8090\n")) << service.err();
  ASSERT_TRUE(service.WaitFor("save story to: data/schedule.json\n", 20s)) << service.err();
  // Not before the first tick.
  EXPECT_GE(std::chrono::steady_clock::now() - spawned, support::kLocalImportPeriod);
  EXPECT_GE(sheets.Requests(), 1);

  gulls::stage_wall::GetDaysRsp got;
  grpc::Status status = GetDays(got);
  ASSERT_TRUE(status.ok()) << status.error_message();
  std::string why;
  google::protobuf::util::MessageDifferencer differ;
  differ.ReportDifferencesToString(&why);
  EXPECT_TRUE(differ.Compare(want, got)) << why;
  // Every cycle of the same sheet stores the same bytes.
  const std::string stored = support::ReadFile(dir_ / "data" / "schedule.json");

  // The next ticks meet a date cell they reject: one line with the link each, nothing stored.
  sheets.SetSheet(kRejectedDate);
  const std::string failed =
      std::string("Error parse schedule: ") + std::string(support::kSheetURL);
  ASSERT_TRUE(service.WaitFor(failed + "\n", 20s)) << service.err();
  EXPECT_EQ(support::ReadFile(dir_ / "data" / "schedule.json"), stored);
  EXPECT_EQ(fs::directory_iterator(dir_ / "data")->path().filename(), "schedule.json");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "data"), fs::directory_iterator()), 1);
  status = GetDays(got);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(differ.Compare(want, got)) << why;

  // Every line but the reads (which any client of the fixed ports may cause): start-up, the
  // saves of the good sheet, then only failures, one per cycle; each cycle asked for the sheet.
  ASSERT_TRUE(service.WaitForCount("load story from: ", 2, 5s)) << service.err();
  std::vector<std::string> messages;
  for (std::string& m : service.Messages()) {
    if (m != "load story from: data/schedule.json") messages.push_back(std::move(m));
  }
  const std::vector<std::string> start_up = {"Serving gRPC on 0.0.0.0:8080",
                                             "Serving gRPC-Gateway on http://0.0.0.0:8090"};
  ASSERT_GE(messages.size(), 4u) << service.err();
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 2), start_up);
  const auto first_failure = std::find(messages.begin(), messages.end(), failed);
  const auto saves = std::vector<std::string>(messages.begin() + 2, first_failure);
  EXPECT_THAT(saves, ::testing::AllOf(::testing::Not(::testing::IsEmpty()),
                                      ::testing::Each("save story to: data/schedule.json")))
      << service.err();
  EXPECT_THAT(std::vector<std::string>(first_failure, messages.end()), ::testing::Each(failed))
      << service.err();
  EXPECT_GE(sheets.Requests(), static_cast<int>(messages.size() - 2));
  EXPECT_TRUE(service.running());
}

}  // namespace
}  // namespace stage_wall
