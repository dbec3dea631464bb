/*
 * Checks that a key depends on the joined bytes and not on how they are split, comparing the
 * streaming hash of several pieces with the one-shot hash of the whole.
 */
#include "internal/render_cache/render_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace stage_wall::render_cache {
namespace {

TEST(KeyOfTest, PiecesAreKnownAsTheBytesTheyJoinInto) {
  std::string bytes;
  // The pattern repeats every 251 bytes, which does not divide the 131072-byte pieces, so pieces
  // hashed out of order would not look alike.
  for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>(i * 7 % 251));
  const std::string_view all(bytes);
  struct Case {
    std::string name;
    std::vector<std::string_view> pieces;
  };
  const Case cases[] = {
      {"one piece", {all}},
      {"two uneven pieces", {all.substr(0, 1), all.substr(1)}},
      {"read-sized pieces",
       {all.substr(0, 131072), all.substr(131072, 131072), all.substr(262144)}},
      {"empty pieces between", {all.substr(0, 100), {}, all.substr(100, 0), all.substr(100)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeyOf(c.pieces), KeyOf(all));
  }
  // One byte changed, the length the same: another key.
  std::string changed = bytes;
  // Offset 200000 falls in the second piece, and the equal size leaves the hash alone to tell the
  // keys apart.
  changed[200000] ^= 1;
  const std::vector<std::string_view> pieces = {std::string_view(changed).substr(0, 131072),
                                                std::string_view(changed).substr(131072)};
  EXPECT_NE(KeyOf(pieces), KeyOf(all));
  EXPECT_EQ(KeyOf(std::vector<std::string_view>{}), KeyOf(std::string_view()));
}

}  // namespace
}  // namespace stage_wall::render_cache
