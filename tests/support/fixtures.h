// Set-up that tests share: the local zone a test binary reads dates in, and a scratch directory
// of its own for each test (or for a whole suite).
//
//   const bool kMoscow = support::UseLocalZone("Europe/Moscow");
//   class StoreTest : public support::ScratchDirTest {};  // dir_ is fresh in every test
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tests/support/local_zone.h"

namespace stage_wall::support {

// A directory made afresh under the tests' temporary directory (unique even when tests run in
// parallel), or an empty path when none can be made.
inline std::filesystem::path MakeScratchDir() {
  std::string dir = ::testing::TempDir() + "stage_wall_XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return {};
  return dir;
}

// Removes `dir` with what it holds, making it writable first in case a test left it read-only.
inline void RemoveScratchDir(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(dir, ec);
}

// A scratch directory for each test, removed with what it holds afterwards.
class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeScratchDir();
    ASSERT_FALSE(dir_.empty()) << "no directory can be made in " << ::testing::TempDir();
  }
  void TearDown() override { RemoveScratchDir(dir_); }

  std::filesystem::path dir_;
};

}  // namespace stage_wall::support
