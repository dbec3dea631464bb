// The visitor's numbers: keys, query values, the choice and the QR code's address.
#include "internal/web/wall/numbers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/web/wall/qr.h"

namespace stage_wall::web::wall {
namespace {

using ::testing::StartsWith;

TEST(NumberFilter, KeysQueriesAndChoice) {
  // Besides plain case, the rows cover no-break and ideographic blanks at the ends, a final sigma
  // folding to the ordinary one, and a stray 0xFF byte turning into U+FFFD.
  struct KeyCase {
    std::string_view name;
    std::string_view key;
  } keys[] = {
      {"Калинка", "калинка"}, {"  КАЛИНКА\u00A0", "калинка"}, {"Ёлочка", "ёлочка"},
      {"STRASSE", "strasse"}, {"Straße", "strasse"},          {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},
      {" \t\u3000 ", ""},     {"a\xff", "a\xEF\xBF\xBD"},
  };
  for (const KeyCase& c : keys) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NumberKey(c.name), c.key);
  }

  // A bare `number` counts as present with an empty value, `numbers` is a different name, and the
  // fragment is cut before the pairs are read.
  EXPECT_EQ(
      QueryValues("/schedule.ics?number=%D0%9A%D0%B0&x=1&number=a+b&number&numbers=z#f", "number"),
      (std::vector<std::string>{"Ка", "a b", ""}));
  EXPECT_TRUE(QueryValues("/schedule.ics", "number").empty());

  // The same choice in another order or spelling is the same key.
  EXPECT_EQ(NumberFilter::FromTarget("/?number=B&number=a&number=%20A").key(), "a\nb\n");
  EXPECT_EQ(NumberFilter::FromTarget("/?number=b&number=A").key(), "a\nb\n");
  // The '+' decodes to a blank that trimming removes, so neither parameter leaves a key.
  EXPECT_TRUE(NumberFilter::FromTarget("/?number=&number=+").empty());

  using models::DayPerformance;
  DayPerformance kalinka{.Numbers = {{" Калинка "}, {"Барыня"}}};
  DayPerformance none{};
  // The escapes spell the name in lower case, while the schedule has a capital and outer blanks,
  // so a match needs both sides normalized.
  const NumberFilter f =
      NumberFilter::FromTarget("/?number=%D0%BA%D0%B0%D0%BB%D0%B8%D0%BD%D0%BA%D0%B0");
  EXPECT_TRUE(f.Keeps(kalinka));
  EXPECT_FALSE(f.Keeps(none));
  // The three days lose one performance of two, lose their only one, and have no list at all; just
  // the first should remain.
  std::vector<models::Day> days = {{models::DateTime(), std::vector<DayPerformance>{none, kalinka}},
                                   {models::DateTime(), std::vector<DayPerformance>{none}},
                                   {models::DateTime(), std::nullopt}};
  std::vector<models::Day> kept = f.Apply(days);
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_EQ(kept[0].Performances->size(), 1u);
  // A kept performance still holds the numbers nobody asked for.
  EXPECT_EQ((*kept[0].Performances)[0].Numbers[1].Name, "Барыня");
}

TEST(PageAddress, HostOrPublicURLWithTheNumbers) {
  // The rows expect a public URL to win over the host, `number` values to be carried over while
  // the request's other parameters are left out, and an empty or malformed host to give no
  // address. In the third row the '+' comes back as "%20", since the values are decoded and
  // escaped again.
  struct Case {
    std::string_view public_url, host, target;
    std::optional<std::string> address;
  } cases[] = {
      {"", "wall.local:8070", "/qr.svg", "http://wall.local:8070/"},
      {"", "[::1]:8070", "/qr.svg?x=1", "http://[::1]:8070/"},
      {"", "10.0.0.5", "/qr.svg?number=%D0%9A%D0%B0+1&other=2&number=b%26c",
       "http://10.0.0.5/?number=%D0%9A%D0%B0%201&number=b%26c"},
      {"", "x", "/qr.svg?number=&number=%20", "http://x/"},
      {"https://wall.example.org/", "x", "/qr.svg", "https://wall.example.org/"},
      {"https://example.org/wall/?lang=ru", "x", "/qr.svg?number=a",
       "https://example.org/wall/?lang=ru&number=a"},
      {"", "", "/qr.svg", std::nullopt},
      {"", "evil\"host", "/qr.svg", std::nullopt},
      {"", "a b", "/qr.svg", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.public_url) + " " + std::string(c.host) + " " +
                 std::string(c.target));
    EXPECT_EQ(PageAddress(c.public_url, c.host, c.target), c.address);
  }
  std::optional<std::string> svg = QRCodeSVG("http://wall.local:8070/");
  ASSERT_TRUE(svg);
  EXPECT_THAT(*svg, StartsWith("<svg xmlns=\"http://www.w3.org/2000/svg\""));
  // The largest QR code holds 2953 bytes in byte mode, so 8000 letters cannot fit and no picture
  // is expected.
  EXPECT_FALSE(QRCodeSVG(std::string(8000, 'a')));
}

}  // namespace
}  // namespace stage_wall::web::wall
