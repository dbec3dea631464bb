/*
 * Inputs paired with exact expected results fix what the text helpers do at their edges: empty
 * input, malformed UTF-8, characters beyond ASCII, and the sizes where a scan or a cut takes
 * another path. Where two functions answer related questions, one row feeds both, as with
 * validation and repair or Quote and IsPrintable, so their answers can't drift apart. SCOPED_TRACE
 * puts the row into a failure message. The tests share no state and may run in any order.
 */
#include <string>
#include <string_view>

#include "gtest/gtest.h"
#include "internal/text/case.h"
#include "internal/text/html.h"
#include "internal/text/http_token.h"
#include "internal/text/json.h"
#include "internal/text/plural.h"
#include "internal/text/quote.h"
#include "internal/text/scan.h"
#include "internal/text/utf8.h"

namespace stage_wall::text {
namespace {

TEST(JsonStringTest, EachPolicyEscapesItsOwnSet) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view file, gateway;
    bool valid;
  };
  const Case cases[] = {
      {"plain and Cyrillic text as it is", "Танцы / DEL\x7f", "\"Танцы / DEL\x7f\"",
       "\"Танцы / DEL\x7f\"", true},
      {"quote, backslash, short escapes", "\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")",
       R"("\"\\\b\f\n\r\t")", true},
      {"other controls in lower-case hex", std::string_view("\0\x1f\x0b", 3),
       R"("\u0000\u001f\u000b")", R"("\u0000\u001f\u000b")", true},
      {"markup only in the file", "<a>&", R"("\u003ca\u003e\u0026")", "\"<a>&\"", true},
      {"line separators only in the file", "a\u2028b\u2029", R"("a\u2028b\u2029")",
       "\"a\u2028b\u2029\"", true},
      {"other characters led by 0xE2", "\u2014\u20ac", "\"\u2014\u20ac\"", "\"\u2014\u20ac\"",
       true},
      {"invalid bytes, one replacement each", "a\xff\xc3(\xe2\x80",
       R"("a\ufffd\ufffd(\ufffd\ufffd")", "\"a\xff\xc3(\xe2\x80\"", false},
      {"surrogate and overlong forms", "\xed\xa0\x80\xc0\xaf",
       R"("\ufffd\ufffd\ufffd\ufffd\ufffd")", "\"\xed\xa0\x80\xc0\xaf\"", false},
      {"a long run with a stop after 16 bytes", "abcdefghijklmnopqrstuvw<",
       R"("abcdefghijklmnopqrstuvw\u003c")", "\"abcdefghijklmnopqrstuvw<\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file, gateway;
    EXPECT_EQ(AppendJsonString(file, c.in, JsonPolicy::kFile), c.valid);
    EXPECT_EQ(file, c.file);
    EXPECT_EQ(AppendJsonString(gateway, c.in, JsonPolicy::kGateway), c.valid);
    EXPECT_EQ(gateway, c.gateway);
    // This writer takes its input to be well formed, so it is compared on valid rows alone.
    // Starting from "x" shows that it appends and leaves what is already there.
    if (c.valid) {
      std::string fast_file = "x", fast_gateway = "x";
      AppendWellFormedJsonString<JsonPolicy::kFile>(fast_file, c.in);
      AppendWellFormedJsonString<JsonPolicy::kGateway>(fast_gateway, c.in);
      EXPECT_EQ(fast_file, "x" + std::string(c.file));
      EXPECT_EQ(fast_gateway, "x" + std::string(c.gateway));
    }
  }
}

// Replacement goes byte by byte, not once per bad sequence. For ED A0 80, WellFormedLength returns
// 0 at ED because A0 is above the 0x9F allowed there, then 0 at A0 and at 80, neither of which can
// lead, so three U+FFFD come out.
TEST(Utf8Test, ValidationAndRepairAgree) {
  struct Case {
    std::string_view in;
    bool valid;
    std::string_view repaired;
  };
  const Case cases[] = {
      {"", true, ""},
      {"ascii", true, "ascii"},
      {"Ж\u20ac\U0001F600", true, "Ж\u20ac\U0001F600"},
      {"\xc0\x80", false, "\uFFFD\uFFFD"},                      // overlong NUL
      {"\xed\xa0\x80", false, "\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xf4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"a\xd0", false, "a\uFFFD"},                              // cut short
      {"\x80Ж", false, "\uFFFDЖ"},                              // lone continuation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(IsValidUtf8(c.in), c.valid);
    std::string out;
    AppendReplacingInvalidUtf8(out, c.in);
    EXPECT_EQ(out, c.repaired);
  }
}

// The five markup characters become references; every other byte, invalid UTF-8 included, stays.
TEST(HtmlEscapeTest, MarkupCharactersOnly) {
  EXPECT_EQ(HtmlEscaped(R"(<a href="x">Tom & 'Jerry'</a>)"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
  EXPECT_EQ(HtmlEscaped("Калинка\n\xff"), "Калинка\n\xff");
  std::string out = "<p>";
  AppendHtmlEscaped(out, "&amp;");
  EXPECT_EQ(out, "<p>&amp;amp;");
}

// 48 bytes fill three 16-byte loads or six 8-byte words exactly, and offsets 0 to 39 put the stop
// at every position within a block. The later quote lies in the same block or the next, which
// checks that the lowest mark is the one taken.
TEST(ScanTest, FindsTheFirstStopAtEveryOffset) {
  for (size_t at = 0; at < 40; ++at) {
    for (char stop : {'"', '\x01', '\xd0'}) {
      std::string s(48, 'a');
      s[at] = stop;
      if (at + 3 < s.size()) s[at + 3] = '"';  // a later stop must not win
      const char* found = SkipPlain<kStopControls | kStopHigh, '"'>(s.data(), s.data() + s.size());
      EXPECT_EQ(found - s.data(), static_cast<ptrdiff_t>(at)) << "stop " << int(stop);
    }
  }
  // 33 bytes leave one byte after the full blocks. With SSE2 it is read by a load that starts at
  // offset 17, whose mask is shifted right by 15 to drop the bytes already seen; elsewhere the
  // table loop takes it.
  const std::string none(33, 'b');
  const char* end = none.data() + none.size();
  EXPECT_EQ((SkipPlain<kStopControls, '"'>(none.data(), end)), end);
}

TEST(QuoteTest, EscapesLikeGo) {
  struct Case {
    std::string_view in, out;
    bool printable;  // nothing escaped but '"' and '\\'
  };
  // The explicit length 4 keeps the NUL row from ending at its first byte. The "\xff" literal is
  // split before "a" because a hex escape takes in every hex digit that follows it.
  const Case cases[] = {
      {"", R"("")", true},
      {"15 марта", R"("15 марта")", true},
      {"€ 😀", R"("€ 😀")", true},
      {"a\"b\\c", R"("a\"b\\c")", true},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", false},
      {std::string_view("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")", false},
      {"\xff"
       "a\xd0",
       R"("\xffa\xd0")", false},
      {"\u00a0\u200b\u2028", R"("\u00a0\u200b\u2028")", false},
      {"\U000E0001", R"("\U000e0001")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Quote(c.in), c.out);
    EXPECT_EQ(IsPrintable(c.in), c.printable);
  }
}

TEST(LogQuoteTest, LongTextIsCutWithAMarker) {
  const std::string fits(kLogQuoteBytes, 'a');
  const std::string over = fits + "b";
  // "я" is two bytes: one that would straddle the limit is left out whole.
  const std::string straddling = std::string(kLogQuoteBytes - 1, 'a') + "я";
  struct Case {
    const char* name;
    std::string in, quoted, text;
  } cases[] = {
      {"short", "a\nb", R"("a\nb")", "a\nb"},
      {"exactly the limit", fits, "\"" + fits + "\"", fits},
      {"one byte over", over, "\"" + fits + "\"... (257 bytes in all)",
       fits + "... (257 bytes in all)"},
      {"70 KB", std::string(70000, 'a'), "\"" + fits + "\"... (70000 bytes in all)",
       fits + "... (70000 bytes in all)"},
      {"UTF-8 at the cut", straddling,
       "\"" + straddling.substr(0, kLogQuoteBytes - 1) + "\"... (257 bytes in all)",
       straddling.substr(0, kLogQuoteBytes - 1) + "... (257 bytes in all)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LogQuote(c.in), c.quoted);
    EXPECT_EQ(LogText(c.in), c.text);
  }
  // Another limit, as gRPC's own messages have: the same rule at that size.
  EXPECT_EQ(LogText("abcdef", 4), "abcd... (6 bytes in all)");
  // The limit and the reported size count source bytes, not quoted ones: "ab", the line feed and
  // "c" make 4, although the line feed takes two characters in the output.
  EXPECT_EQ(LogQuote("ab\ncdef", 4), R"("ab\nc"... (7 bytes in all))");
}

TEST(TokenTest, OnlyTokenCharacters) {
  EXPECT_TRUE(IsToken("Content-Type"));
  EXPECT_TRUE(IsToken("!#$%&'*+-.^_`|~09AZaz"));
  for (std::string_view bad : {"", "a b", "a:b", "a\"", "Ж", "a(b)", "a\x7f"}) {
    EXPECT_FALSE(IsToken(bad)) << bad;
  }
}

TEST(EqualsIgnoreCaseTest, AsciiLettersOnly) {
  EXPECT_TRUE(EqualsIgnoreCase("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualsIgnoreCase("Content-Type", "Content-Typ"));
  // These are D0 96 and D0 B6 in UTF-8, apart by just the 0x20 bit that separates ASCII cases, so
  // ignoring that bit without first checking for an ASCII letter would make them equal.
  EXPECT_FALSE(EqualsIgnoreCase("Ж", "ж"));
}

TEST(FoldEqualsTest, MatchesButForLetterCase) {
  EXPECT_TRUE(FoldEquals("name", "name"));
  EXPECT_TRUE(FoldEquals("NaMe", "name"));
  // Both signs fold to ASCII letters but take more bytes, three for the Kelvin sign and two for
  // the long s, so equal byte lengths can't be made a condition.
  EXPECT_TRUE(FoldEquals("\u212Aey", "key"));  // Kelvin sign
  EXPECT_TRUE(FoldEquals("\u017Fet", "set"));  // long s
  for (std::string_view bad : {"nam", "names", "nàme", "n\xffme", ""}) {
    EXPECT_FALSE(FoldEquals(bad, "name")) << bad;
  }
}

// Numbers ending in 11 to 14 take the "many" form whatever their last digit, so 111 is "many"
// while 101 and 21 are "one"; 1004 ends in 04 and is "few".
TEST(RussianPluralTest, FormFollowsTheLastTwoDigits) {
  const struct {
    uint64_t n;
    std::string_view form;
  } cases[] = {{0, "many"},  {1, "one"},   {2, "few"},    {4, "few"},    {5, "many"},
               {11, "many"}, {12, "many"}, {14, "many"},  {21, "one"},   {22, "few"},
               {25, "many"}, {101, "one"}, {111, "many"}, {112, "many"}, {1004, "few"}};
  for (const auto& c : cases) {
    EXPECT_EQ(RussianPlural(c.n, "one", "few", "many"), c.form) << c.n;
  }
}

}  // namespace
}  // namespace stage_wall::text
