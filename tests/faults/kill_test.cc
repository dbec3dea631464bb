// The process killed with SIGKILL at random moments while it saves: after every kill the schedule
// file holds the previous or the new schedule, whole, and a fresh store reads it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "internal/services/schedule_storage/service.h"
#include "tests/faults/schedules.h"

extern char** environ;

namespace stage_wall::faults {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string Encoded(const std::vector<models::Day>& days) {
  std::string out;
  EXPECT_TRUE(schedule_storage::EncodeSchedule(days, out).ok());
  return out;
}

// Starts save_loop on `path` and returns once its first save is done.
pid_t StartSaving(const fs::path& path) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string arg = path.string();
  char* argv[] = {const_cast<char*>(SAVE_LOOP_BINARY), arg.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, SAVE_LOOP_BINARY, &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string said;
  char c;
  while (said != "saving\n" && ::read(out[0], &c, 1) == 1) said += c;
  ::close(out[0]);
  return said == "saving\n" ? pid : -1;
}

TEST(KillTest, EveryKillLeavesOneWholeSchedule) {
  fs::path dir = fs::temp_directory_path() / ("kill_test." + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path path = dir / "schedule.json";
  const std::string big = Encoded(Schedule(300, "big")), small = Encoded(Schedule(20, "small"));

  const unsigned seed = std::random_device{}();
  std::cout << "seed " << seed << "\n";
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  int bigs = 0, smalls = 0;
  for (int kill = 0; kill < 60; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    pid_t pid = StartSaving(path);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "save_loop ended: " << status;

    std::string bytes = ReadFile(path);
    ASSERT_TRUE(bytes == big || bytes == small)
        << bytes.size() << " bytes: " << bytes.substr(0, 80);
    (bytes == big ? bigs : smalls)++;
    testing::internal::CaptureStderr();  // "load story from: ..."
    auto days = schedule_storage::NewScheduleStorage(path.string())->GetSchedule();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(days.ok()) << days.status();
    EXPECT_EQ(days->size(), bytes == big ? 300u : 20u);
  }
  EXPECT_GT(bigs, 0);
  EXPECT_GT(smalls, 0);
  int others = 0;
  for (const auto& entry : fs::directory_iterator(dir)) others += entry.path() != path;
  std::cout << bigs << " kills left the big schedule, " << smalls << " the small one; " << others
            << " other files left in the directory\n";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace stage_wall::faults
