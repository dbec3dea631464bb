// Set-up that tests share: the local zone a test binary reads dates in, and a scratch directory
// of its own for each test.
//
//   const bool kMoscow = support::UseLocalZone("Europe/Moscow");
//   class StoreTest : public support::ScratchDirTest {};  // dir_ is fresh in every test
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <string>

namespace stage_wall::support {

// Sets TZ for the whole binary; call it in a namespace-scope initializer, before anything looks
// the local zone up. Returns true, for that initializer.
inline bool UseLocalZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
  return true;
}

// A directory made afresh for the test (unique even when tests run in parallel), and removed with
// what it holds afterwards.
class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = ::testing::TempDir() + "stage_wall_XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir_;
};

}  // namespace stage_wall::support
