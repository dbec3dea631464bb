/*
 * Tests the path cleaning, the resolving of the schedule file with its directories, and the wall's
 * settings with their defaults and errors. The schedule tests change process-wide state, namely
 * the working directory, the umask and an environment variable, so their fixture saves the first
 * two and puts them back, and removes the variable. The other tests are tables that run without a
 * fixture; the settings test unsets each variable after its row.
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

// The table covers both fates of a ".." with nothing left to cancel: "/../a/b.json" loses it at
// the root and gives "/a", while "a/../../b.json" keeps the second one and gives "..".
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
    // With umask 027 a directory asked for as 0755 comes out as 0755 & ~027 = 0750, whatever umask
    // the test run was started with.
    old_umask_ = ::umask(027);
    ScratchDirTest::SetUp();
    // Relative paths in the tests, the default "data/schedule.json" among them, resolve inside the
    // scratch directory from here on.
    if (!dir_.empty()) fs::current_path(dir_);
  }
  void TearDown() override {
    ::umask(old_umask_);
    ::unsetenv("SCHEDULE_FILENAME");
    // Leaves the scratch directory before the base class tears down, the reverse of the order in
    // SetUp.
    fs::current_path(old_cwd_);
    ScratchDirTest::TearDown();
  }

  fs::path old_cwd_;
  mode_t old_umask_ = 0;
};

TEST_F(GetScheduleFilepathTest, DefaultWhenUnsetOrEmpty) {
  // The unset pass must come first, because the second pass sets the variable and nothing in the
  // loop unsets it.
  for (bool set_empty : {false, true}) {
    SCOPED_TRACE(set_empty ? "empty" : "unset");
    // Removes what the previous pass created, so that the directory check below proves this call
    // made it.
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
    // Each level is checked, the topmost included, since missing parents must get the same mode as
    // the last directory.
    for (const char* sub : {"", "/x", "/x/y"}) {
      std::string p = (absolute ? (dir_ / "abs").string() : std::string("rel")) + sub;
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
      // The mask 07777 cuts off the file type bits, leaving the permissions and the set-id and
      // sticky bits.
      EXPECT_EQ(st.st_mode & 07777, 0750u) << p;
    }
  }
}

TEST_F(GetScheduleFilepathTest, ValueIsUsedVerbatim) {
  ::setenv("SCHEDULE_FILENAME", " spaced name.json", 1);
  // The leading space survives: the value is not trimmed.
  EXPECT_EQ(GetScheduleFilepath(), " spaced name.json");
  EXPECT_TRUE(fs::is_empty(dir_));  // no slash: nothing to create
}

// Making "blocker" fails because a file has that name, and "blocker/sub" fails because its parent
// is no directory. Both errors are dropped, the path comes back unchanged and the file stays.
TEST_F(GetScheduleFilepathTest, RegularFileInTheWayIsIgnored) {
  std::ofstream("blocker") << "x";
  ::setenv("SCHEDULE_FILENAME", "blocker/sub/s.json", 1);
  EXPECT_EQ(GetScheduleFilepath(), "blocker/sub/s.json");
  EXPECT_TRUE(fs::is_regular_file("blocker"));
}

// The wall's settings: a value that names nothing usable is an error that quotes it.
TEST(WallSettingsTest, TitleMinutesAndPublicURL) {
  // A null value and an empty one are separate rows, as the first unsets the variable and the
  // second sets it to ""; both must give the default. The minute rows sit on both sides of each
  // limit: 0 and 1, 10080 and 10081.
  struct Case {
    const char* variable;
    const char* value;  // nullptr: unset
    const char* want;   // nullptr: an error
  } cases[] = {
      {"STAGE_WALL_TITLE", nullptr, "Расписание"},
      {"STAGE_WALL_TITLE", "", "Расписание"},
      {"STAGE_WALL_TITLE", " Чайки ", " Чайки "},
      {"STAGE_WALL_EVENT_MINUTES", nullptr, "120"},
      {"STAGE_WALL_EVENT_MINUTES", "", "120"},
      {"STAGE_WALL_EVENT_MINUTES", "90", "90"},
      {"STAGE_WALL_EVENT_MINUTES", "1", "1"},
      {"STAGE_WALL_EVENT_MINUTES", "10080", "10080"},
      {"STAGE_WALL_EVENT_MINUTES", "0", nullptr},
      {"STAGE_WALL_EVENT_MINUTES", "10081", nullptr},
      {"STAGE_WALL_EVENT_MINUTES", "-5", nullptr},
      {"STAGE_WALL_EVENT_MINUTES", " 90", nullptr},
      {"STAGE_WALL_EVENT_MINUTES", "2h", nullptr},
      {"STAGE_WALL_EVENT_MINUTES", "99999999999", nullptr},
      {"STAGE_WALL_PUBLIC_URL", nullptr, ""},
      {"STAGE_WALL_PUBLIC_URL", "", ""},
      {"STAGE_WALL_PUBLIC_URL", "https://wall.example.org", "https://wall.example.org/"},
      {"STAGE_WALL_PUBLIC_URL", "http://10.0.0.5:8070/", "http://10.0.0.5:8070/"},
      {"STAGE_WALL_PUBLIC_URL", "https://example.org/wall/?lang=ru",
       "https://example.org/wall/?lang=ru"},
      {"STAGE_WALL_PUBLIC_URL", "https://example.org?x=1", "https://example.org?x=1"},
      {"STAGE_WALL_PUBLIC_URL", "wall.example.org", nullptr},
      {"STAGE_WALL_PUBLIC_URL", "ftp://example.org/", nullptr},
      {"STAGE_WALL_PUBLIC_URL", "https:///path", nullptr},
      {"STAGE_WALL_PUBLIC_URL", "https://example.org/a b", nullptr},
      {"STAGE_WALL_PUBLIC_URL", "https://example.org/#top", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + (c.value ? c.value : "(unset)"));
    if (c.value) {
      ::setenv(c.variable, c.value, 1);
    } else {
      ::unsetenv(c.variable);
    }
    // The variable's name picks the getter. Title rows always carry a wanted text, since that
    // getter cannot fail.
    std::string variable(c.variable);
    if (variable == "STAGE_WALL_TITLE") {
      EXPECT_EQ(GetWallTitle(), c.want);
    } else if (variable == "STAGE_WALL_EVENT_MINUTES") {
      absl::StatusOr<int> got = GetEventMinutes();
      // Stops the test on a mismatch, so the comparison below never sees a null want.
      ASSERT_EQ(got.ok(), c.want != nullptr) << got.status();
      if (got.ok()) EXPECT_EQ(std::to_string(*got), c.want);
      // "Invalid " is 8 characters long, so finding the name at 8 means the message starts with
      // "Invalid " and the variable.
      if (!got.ok()) EXPECT_EQ(got.status().message().find(variable), 8u) << got.status();
    } else {
      absl::StatusOr<std::string> got = GetPublicURL();
      ASSERT_EQ(got.ok(), c.want != nullptr) << got.status();
      if (got.ok()) EXPECT_EQ(*got, c.want);
      if (!got.ok()) EXPECT_EQ(got.status().message().find(variable), 8u) << got.status();
    }
    ::unsetenv(c.variable);
  }
}

}  // namespace
}  // namespace stage_wall::config
