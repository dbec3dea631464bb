// The service's own import period, held to its rhythm on the fake clock: no download until one
// period after the loop starts, then one per period. (The process tests run a build with a short
// period; this is where the service's 15 s is checked.)
#include "cmd/stage_wall/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/clock/clock_testing.h"
#include "internal/dates/parser.h"
#include "internal/importer/service.h"

namespace stage_wall {
namespace {

using namespace std::chrono_literals;

// Records when, on the fake clock, each download was asked for; fails each one.
class TimedSheet final : public sheet::IDataParser {
 public:
  explicit TimedSheet(clock::Clock& clock, std::vector<clock::TimePoint>& calls, std::mutex& mu)
      : clock_(clock), calls_(calls), mu_(mu) {}
  absl::Status Parse(std::stop_token, std::string_view, const sheet::Rows&) override {
    std::lock_guard lock(mu_);
    calls_.push_back(clock_.Now());
    return absl::UnavailableError("no sheet here");
  }

 private:
  clock::Clock& clock_;
  std::vector<clock::TimePoint>& calls_;
  std::mutex& mu_;
};

TEST(ServiceSettingsTest, FirstImportFifteenSecondsAfterStartThenEveryFifteen) {
  ASSERT_EQ(settings::kImportPeriod, 15s);
  clock::FakeClock clock;
  std::mutex mu;
  std::vector<clock::TimePoint> calls;
  auto import = importer::NewScheduleParser(std::make_unique<TimedSheet>(clock, calls, mu),
                                            dates::NewDateParser(), nullptr, "sheet",
                                            settings::kImportPeriod, nullptr, clock);
  const clock::TimePoint start = clock.Now();
  ::testing::internal::CaptureStderr();
  std::jthread task([&](const std::stop_token& ctx) { import->Run(ctx); });

  ASSERT_EQ(clock.AwaitWaiter(), start + 15s);
  clock.AdvanceTo(start + 15s - 1ns);
  ASSERT_EQ(clock.AwaitWaiter(), start + 15s);  // still waiting for the first tick
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(calls.empty());
  }
  clock.AdvanceTo(start + 15s);
  ASSERT_EQ(clock.AwaitWaiter(), start + 30s);  // the first cycle is over
  clock.AdvanceTo(start + 30s);
  ASSERT_EQ(clock.AwaitWaiter(), start + 45s);
  task.request_stop();
  task.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, (std::vector<clock::TimePoint>{start + 15s, start + 30s}));
}

}  // namespace
}  // namespace stage_wall
