/*
 * Checks how a file path is reduced to its directory and how the schedule path is resolved from
 * the environment, with the directories created on the way. Working directory, umask and
 * environment belong to the whole process, so the fixture sets them up for each test and restores
 * them afterwards. Relative paths in the tests therefore land in the scratch directory.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/fixtures.h"

namespace stage_wall::config {
namespace {

namespace fs = std::filesystem;

// In "a/../../b.json" the first ".." cancels "a" and the second has nothing to remove, so ".."
// remains; in "/../a/b.json" the ".." after the root is dropped.
TEST(DirOfTest, CleansTheDirectoryPart) {
  struct Case {
    const char* path;
    const char* dir;
  } cases[] = {
      {"schedule.json", "."},   {"/schedule.json", "/"},   {"data/schedule.json", "data"},
      {"a//b///c.json", "a/b"}, {"./a/./b/c.json", "a/b"}, {"a/b/../c/d.json", "a/c"},
      {"/../a/b.json", "/a"},   {"../a/b.json", "../a"},   {"a/../../b.json", ".."},
      {"a/b/", "a/b"},          {"/a/b/c.json", "/a/b"},   {"", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DirOf(c.path), c.dir);
  }
}

// Runs each case in a fresh working directory with a known umask.
class GetScheduleFilepathTest : public support::ScratchDirTest {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    // With this umask, directories requested as 0755 come out as 0750.
    old_umask_ = ::umask(027);
    ScratchDirTest::SetUp();
    if (!dir_.empty()) fs::current_path(dir_);
  }
  void TearDown() override {
    ::umask(old_umask_);
    ::unsetenv("SCHEDULE_FILENAME");
    // Leave the scratch directory before the base class tears it down.
    fs::current_path(old_cwd_);
    ScratchDirTest::TearDown();
  }

  fs::path old_cwd_;
  mode_t old_umask_ = 0;
};

TEST_F(GetScheduleFilepathTest, DefaultWhenUnsetOrEmpty) {
  for (bool set_empty : {false, true}) {
    SCOPED_TRACE(set_empty ? "empty" : "unset");
    // Removing "data" makes the second round prove that the directory is created again.
    fs::remove_all("data");
    if (set_empty) ::setenv("SCHEDULE_FILENAME", "", 1);
    EXPECT_EQ(GetScheduleFilepath(), "data/schedule.json");
    EXPECT_TRUE(fs::is_directory("data"));
  }
}

TEST_F(GetScheduleFilepathTest, CreatesNestedDirectoriesWith0755LessUmask) {
  for (bool absolute : {false, true}) {
    SCOPED_TRACE(absolute ? "absolute" : "relative");
    std::string path = (absolute ? (dir_ / "abs").string() : std::string("rel")) + "/x/y/s.json";
    ::setenv("SCHEDULE_FILENAME", path.c_str(), 1);
    EXPECT_EQ(GetScheduleFilepath(), path);
    // The empty suffix checks the topmost created directory, so all three levels are covered.
    for (const char* sub : {"", "/x", "/x/y"}) {
      std::string p = (absolute ? (dir_ / "abs").string() : std::string("rel")) + sub;
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
      EXPECT_EQ(st.st_mode & 07777, 0750u) << p;
    }
  }
}

TEST_F(GetScheduleFilepathTest, ValueIsUsedVerbatim) {
  ::setenv("SCHEDULE_FILENAME", " spaced name.json", 1);
  EXPECT_EQ(GetScheduleFilepath(), " spaced name.json");
  EXPECT_TRUE(fs::is_empty(dir_));  // no slash: nothing to create
}

TEST_F(GetScheduleFilepathTest, RegularFileInTheWayIsIgnored) {
  // A regular file cannot hold subdirectories, so creating them fails; the path is still returned
  // and the file stays as it was.
  std::ofstream("blocker") << "x";
  ::setenv("SCHEDULE_FILENAME", "blocker/sub/s.json", 1);
  EXPECT_EQ(GetScheduleFilepath(), "blocker/sub/s.json");
  EXPECT_TRUE(fs::is_regular_file("blocker"));
}

}  // namespace
}  // namespace stage_wall::config
