/*
 * Checks what a probe reports as the schedule file appears, changes and gives way to a directory.
 * One probe goes through a table of steps, so each step starts from the file and the remembered
 * facts that the earlier ones left.
 */
#include "internal/store/probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/fixtures.h"

namespace stage_wall::store {
namespace {

namespace fs = std::filesystem;

class ProbeTest : public support::ScratchDirTest {
 protected:
  // Replaces the file the way the store does: a new file renamed over the old one.
  void Write(std::string_view bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the rename.
    std::ofstream(dir_ / "next") << bytes;
    fs::rename(dir_ / "next", path());
  }
  fs::path path() const { return dir_ / "schedule.json"; }
};

TEST_F(ProbeTest, TellsWhatTheFileHoldsAndWhyItDoesNotRead) {
  ScheduleProbe probe(store::NewScheduleStorage(path().string()));
  const std::string two_days =
      R"([{"date":"2025-03-08T00:00:00Z","performances":[{"name":"A"},{"name":"B"}]},)"
      R"({"date":"2025-03-09T00:00:00Z","performances":null}])";
  struct Case {
    const char* name;
    std::function<void()> make;
    bool found, reads;
    uint64_t bytes, days, performances;
    const char* error_part;
  };
  // The order matters: "unchanged" expects the facts of "two days" again, and "[{" follows "[]",
  // which is also 2 bytes long, so comparing sizes alone would miss the change.
  const Case cases[] = {
      {"missing", [] {}, false, false, 0, 0, 0, "No such file or directory"},
      {"two days", [&] { Write(two_days); }, true, true, two_days.size(), 2, 2, ""},
      {"unchanged", [] {}, true, true, two_days.size(), 2, 2, ""},
      {"replaced by an empty list", [&] { Write("[]"); }, true, true, 2, 0, 0, ""},
      {"not JSON", [&] { Write("[{"); }, true, false, 2, 0, 0, ""},
      {"a directory",
       [&] {
         fs::remove(path());
         fs::create_directory(path());
       },
       true, false, 0, 0, 0, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    ScheduleProbe::Facts facts = probe.Check();
    EXPECT_EQ(facts.path, path().string());
    EXPECT_EQ(facts.found, c.found);
    EXPECT_EQ(facts.error.ok(), c.reads) << facts.error;
    EXPECT_NE(std::string(facts.error.message()).find(c.error_part), std::string::npos)
        << facts.error;
    // A directory's size depends on the file system, so its row gives 0 and skips this check.
    if (c.found && c.bytes > 0) {
      EXPECT_EQ(facts.bytes, c.bytes);
    }
    EXPECT_EQ(facts.days, c.days);
    EXPECT_EQ(facts.performances, c.performances);
    if (c.found) {
      EXPECT_GT(facts.modified, absl::UnixEpoch());
    }
  }
}

}  // namespace
}  // namespace stage_wall::store
