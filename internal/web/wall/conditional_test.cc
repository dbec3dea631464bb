/*
 * Checks how a conditional request is decided: first the matching of an entity-tag list alone,
 * then the choice between the two request headers. The second test first pins the date formatter
 * and parser to one known second, because its later cases pass their dates as header text.
 */
#include "internal/web/wall/conditional.h"

#include <gtest/gtest.h>

namespace stage_wall::web::wall {
namespace {

TEST(Conditional, IfNoneMatchTable) {
  const std::string etag = "\"0123abcd\"";
  struct Case {
    const char* header;
    bool hit;
  };
  // The near misses fix the edges: a tag one character short, one without its closing quote and
  // one without quotes all fail, so a match needs the whole quoted tag.
  const Case cases[] = {
      {"\"0123abcd\"", true},
      {"W/\"0123abcd\"", true},  // If-None-Match compares weakly
      {"\"x\", \"0123abcd\"", true},
      {"\"x\",W/\"0123abcd\" ", true},
      {"*", true},
      {"\"0123abc\"", false},
      {"\"0123abcd", false},
      {"0123abcd", false},
      {"", false},
      {"\"x\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(NoneMatchHits(c.header, etag), c.hit);
  }
}

TEST(Conditional, IfNoneMatchDecidesOverIfModifiedSince) {
  const absl::Time modified = absl::FromUnixSeconds(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  // The 900 ms are cut off, not rounded up, or the text would end in 08:49:38.
  EXPECT_EQ(FormatHTTPDate(modified + absl::Milliseconds(900)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), modified);
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), std::nullopt);

  const std::string etag = "\"e\"";
  const std::string same = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string before = "Sun, 06 Nov 1994 08:49:36 GMT";
  const std::string later = "Mon, 07 Nov 1994 08:49:37 GMT";
  // Sub-second parts of the file's time do not count against a date with whole seconds.
  EXPECT_TRUE(NotModified(std::nullopt, same, etag, modified + absl::Milliseconds(900)));
  EXPECT_TRUE(NotModified(std::nullopt, later, etag, modified));
  EXPECT_FALSE(NotModified(std::nullopt, before, etag, modified));
  EXPECT_FALSE(NotModified(std::nullopt, "yesterday", etag, modified));
  EXPECT_FALSE(NotModified(std::nullopt, std::nullopt, etag, modified));
  // The date alone would allow 304 here and the tag refuses it; the next line is the reverse.
  EXPECT_FALSE(NotModified("\"other\"", later, etag, modified));
  EXPECT_TRUE(NotModified("\"e\"", before, etag, modified));
}

}  // namespace
}  // namespace stage_wall::web::wall
