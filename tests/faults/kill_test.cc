// The import killed with SIGKILL at random moments while it saves a changing sheet every few
// milliseconds: the schedule file is always one whole schedule that was served, and the service
// started on it afterwards serves it.
#include <signal.h>

#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "internal/store/service.h"
#include "tests/faults/harness.h"
#include "tests/faults/sheets.h"
#include "tests/support/fake_sheets.h"
#include "tests/support/fixtures.h"

namespace stage_wall::faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using KillTest = support::ScratchDirTest;

TEST_F(KillTest, FileIsAlwaysOneWholeServedScheduleAndServedAfterARestart) {
  constexpr int kKills = 80;
  // Sheets of very different sizes, served in turn, so that each save changes the file.
  const std::vector<Sheet> sheets = {MakeSheet("S", 8), MakeSheet("M", 700), MakeSheet("L", 7000)};
  std::vector<std::string> csvs;
  for (const Sheet& s : sheets) csvs.push_back(s.csv);
  support::FakeSheets fake(dir_, csvs);
  ASSERT_TRUE(fake.ok());
  const fs::path file = dir_ / "data" / "schedule.json";
  fs::create_directories(file.parent_path());
  support::WriteFileAtomically(file, sheets[0].file);

  const unsigned seed = std::random_device()();
  RecordProperty("seed", static_cast<int>(seed));
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pause_us(0, 60'000);

  std::map<size_t, int> found;  // sheet index -> kills after which the file held it
  int cut_off = 0;              // kills that left the store's new file behind
  size_t saves = 0;
  for (int k = 0; k < kKills; ++k) {
    auto h = StartHarness(fake.origin(), file, {"period_ms=25"});
    // Once it saves every cycle (a cycle of the large sheet takes some 50 ms, its save a few),
    // at a random moment of the next cycles.
    ASSERT_TRUE(h->WaitFor("save story to: ", 5s)) << h->err();
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    h->Kill(SIGKILL);
    saves += h->Count("save story to: ");

    const std::string bytes = support::ReadFile(file);
    size_t which = 0;
    while (which < sheets.size() && bytes != sheets[which].file) ++which;
    ASSERT_LT(which, sheets.size())
        << "kill " << k << ": the file holds " << bytes.size()
        << " bytes that are no served schedule, beginning " << bytes.substr(0, 200);
    ++found[which];

    // Beside it at most the new file of the save the kill cut off, which the next save replaces.
    const std::vector<std::string> others = OtherFiles(file.parent_path(), "schedule.json");
    EXPECT_TRUE(others.empty() || others == std::vector<std::string>{"schedule.json.tmp"})
        << "kill " << k << ": " << testing::PrintToString(others);
    cut_off += !others.empty();
  }
  std::cout << "[ kills    ] " << kKills << " kills, " << saves
            << " completed saves logged; the file held sheet S " << found[0] << ", M " << found[1]
            << ", L " << found[2] << " times; " << cut_off
            << " kills left the new file of a save cut off beside it\n";

  // The store reads it back as the schedule that was served.
  const std::string bytes = support::ReadFile(file);
  size_t last = 0;
  while (bytes != sheets[last].file) ++last;
  absl::StatusOr<std::vector<models::Day>> days =
      store::NewScheduleStorage(file.string())->GetSchedule();
  ASSERT_TRUE(days.ok()) << days.status();
  std::string why;
  EXPECT_TRUE(SameReply(Reply(*std::move(days)), Reply(sheets[last].days), why)) << why;

  // And the service started on it serves it.
  for (uint16_t port : {8080, 8090}) {
    if (!support::PortFree(port))
      GTEST_SKIP() << "port " << port << " is in use by another process";
  }
  support::Child service(STAGE_WALL_BINARY, {}, dir_, {{"SCHEDULE_FILENAME", file.string()}});
  ASSERT_TRUE(service.WaitFor("Serving gRPC on 0.0.0.0:8080\n")) << service.err();
  gulls::stage_wall::GetDaysRsp reply;
  grpc::Status status = GetDays(8080, reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(SameReply(reply, Reply(sheets[last].days), why)) << why;
  EXPECT_TRUE(service.WaitFor("load story from: " + file.string() + "\n")) << service.err();
  EXPECT_EQ(support::ReadFile(file), bytes);
}

}  // namespace
}  // namespace stage_wall::faults
