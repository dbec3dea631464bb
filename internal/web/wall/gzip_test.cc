// gzip bodies and pieces, read back by zlib; the Accept-Encoding rule.
#include "internal/web/wall/gzip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "internal/web/wall/gunzip_for_test.h"

namespace stage_wall::web::wall {
namespace {

// Each row pairs a header value with the expected answer; nullopt stands for a request without the
// field.
TEST(AcceptsGzip, Table) {
  struct Case {
    std::optional<std::string_view> value;
    bool gzip;
  } cases[] = {
      {std::nullopt, false},
      {"", false},
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"GZip", true},
      {"x-gzip", true},
      {"br;q=1.0, gzip;q=0.8", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0.001", true},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0, *", false},  // named refusal beats the wildcard
      {"identity", false},
      {"deflate, br", false},
      {"gzipped", false},
      {"gzip;q=nonsense", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(none)"));
    EXPECT_EQ(AcceptsGzip(c.value), c.gzip);
  }
}

TEST(Gzip, PiecesJoinIntoOneMember) {
  std::string big;
  // Numbered lines that repeat one word give multi-byte text that is repetitive enough for the
  // quarter-size check below.
  for (int i = 0; i < 5000; ++i) big += "Калинка " + std::to_string(i) + "\n";
  // The empty middle piece checks that a flush without input still splices in and leaves the
  // combined CRC and length right.
  const GzipPiece a = Deflate(big, false), b = Deflate("", false), c = Deflate("конец", true);
  bool complete = false;
  EXPECT_EQ(Gunzip(JoinGzip({&a, &b, &c}), &complete), big + "конец");
  EXPECT_TRUE(complete);
  EXPECT_EQ(Gunzip(Gzip(big), &complete), big);
  EXPECT_TRUE(complete);
  EXPECT_LT(Gzip(big).size(), big.size() / 4);
  // Pieces that do not end the stream decode as they come.
  EXPECT_EQ(
      Gunzip(std::string(GzipHeader()) + a.deflated + Deflate("x", false).deflated, &complete),
      big + "x");
  // Neither a final block nor a trailer was written, so zlib returns all the text but never
  // reports the end of the stream.
  EXPECT_FALSE(complete);
}

}  // namespace
}  // namespace stage_wall::web::wall
