/*
 * Checks how a sheet identifier is found in a link, how the export address is built, and how a
 * Parse call ends: with decoded rows, or with a message and the caller's rows untouched. The
 * ParseTest cases share one scratch directory and one fake service, created before the first case
 * and torn down after the last. An identifier such as "stall-40" in the link tells the fake how to
 * behave, and the prefix of the error message then shows whether the answer or its body went
 * wrong.
 */
#include "internal/sheet/parser.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/sheet/sheet_row_for_test.h"
#include "tests/support/fake_sheets.h"
#include "tests/support/fixtures.h"

namespace stage_wall::sheet {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Failures picks its comparison by the ending: a wanted text that ends in ": ", as the next two
// constants do, is a prefix with an inner description after it, so that ending must stay.
constexpr char kNoID[] = "Не удалось найти ID таблицы в ссылке";
constexpr char kDownload[] = "Ошибка при скачивании таблицы: ";
constexpr char kDecode[] = "Ошибка при парсинге CSV в структуру: ";

TEST(FindSheetIDTest, Table) {
  const struct {
    const char* url;
    const char* want;  // nullptr: no identifier
  } cases[] = {
      {"https://docs.google.com/spreadsheets/d/1aB-_9z/edit?gid=20617358#gid=20617358", "1aB-_9z"},
      {"https://example.org/x/d/ID9", "ID9"},
      {"https://docs.google.com/spreadsheets/d/abc.def/edit", "abc"},
      {"https://h/d/abc?x=1", "abc"},
      {"https://h/d/abc#frag", "abc"},
      {"https://h/d/abcЖdef", "abc"},
      {"https://h/d//d/second", "second"},
      {"https://h/d/Ж/d/x1", "x1"},
      {"/d/a", "a"},
      {"https://h/spreadsheets/d/", nullptr},
      {"https://h/spreadsheets/d/Жабв", nullptr},
      {"https://h/spreadsheets/D/abc", nullptr},
      {"https://h/dd/abc", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const absl::StatusOr<std::string_view> id = FindSheetID(c.url);
    if (c.want == nullptr) {
      EXPECT_EQ(id.status().message(), kNoID);
    } else {
      ASSERT_TRUE(id.ok()) << id.status();
      EXPECT_EQ(*id, c.want);
    }
  }
}

TEST(ExportURLTest, BuiltOnTheOrigin) {
  EXPECT_EQ(ExportURL("https://docs.google.com", "abc"),
            "https://docs.google.com/spreadsheets/d/abc/export?format=csv");
}

// The fake spreadsheet service of tests/support, run once for the suite.
class ParseTest : public ::testing::Test {
 protected:
  // The order counts: the fake is given the directory, and its origin is asked for only once ok()
  // has confirmed the start.
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(support::MakeScratchDir());
    ASSERT_FALSE(dir_->empty());
    sheets_ = new support::FakeSheets(*dir_, {kSheet});
    ASSERT_TRUE(sheets_->ok()) << "fake_sheets.py did not start";
    origin_ = new std::string(sheets_->origin());
  }

  static void TearDownTestSuite() {
    delete sheets_;
    sheets_ = nullptr;
    support::RemoveScratchDir(*dir_);
  }

  // The idle bound lies below the total one, so silence trips it first, while a byte every 0.3 s
  // never does and runs into the 3 s total. The cap is 1 << 20 = 1048576 bytes, which makes
  // "big-1048577" one byte too long.
  static DownloadLimits ShortLimits() {
    return {.connect_timeout = absl::Seconds(2),
            .idle_timeout = absl::Seconds(1),
            .total_timeout = absl::Seconds(3),
            .max_body_bytes = 1 << 20};
  }

  // The link names the public host, yet the request goes to origin_: only the identifier is taken
  // from the link.
  static absl::Status ParseID(std::string_view id, std::vector<SheetRow>& rows,
                              DownloadLimits limits = ShortLimits()) {
    return NewGoogleTableScheduleParser(*origin_, limits)
        ->Parse({}, absl::StrFormat("https://docs.google.com/spreadsheets/d/%s/edit#gid=0", id),
                Rows(rows));
  }

  // Asks the fake service something over a parser-independent path.
  static std::string Control(std::string_view what) {
    std::string body;
    const std::string cmd = absl::StrFormat("curl -s %s%s", *origin_, what);
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    // When popen fails, p is null, the loop and pclose are both skipped, and the result is empty.
    for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) body.append(buf, n);
    if (p) pclose(p);
    return body;
  }

  // Eight columns and two records. The quoted cells carry a line break and a comma, which must not
  // split the record or the cell; the second record has only a dash under НАЗВАНИЕ.
  static constexpr char kSheet[] =
      "ДАТА,день недели,НАЗВАНИЕ,МЕСТО,время СБОРА (для концерта),время НАЧАЛА,ЧТО ТАНЦУЕМ,"
      "КОСТЮМЫ\r\n"
      "1 мая,пт,Концерт,ДК,\"17:00\r\nу входа\",18:00,\"Калинка, Барыня\",красные\r\n"
      ",,-,,,,,\r\n";

  static inline support::FakeSheets* sheets_ = nullptr;
  static inline std::filesystem::path* dir_ = nullptr;
  static inline std::string* origin_ = nullptr;
};

TEST_F(ParseTest, DownloadsAndDecodes) {
  std::vector<SheetRow> rows;
  ASSERT_TRUE(ParseID("sheet-1", rows).ok());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].TimeCollection, "17:00\nу входа");
  EXPECT_EQ(rows[0].Numbers, "Калинка, Барыня");
  EXPECT_EQ(rows[0].Costumes, "красные");
  EXPECT_EQ(rows[1].Name, "-");
  // The export address and nothing of our own in the request.
  const std::vector<std::string> last = absl::StrSplit(Control("/__last"), "\r\n");
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last[0], "GET /spreadsheets/d/sheet-1/export?format=csv HTTP/1.1");
  for (size_t i = 1; i < last.size(); ++i) {
    if (last[i].empty() || last[i] == "\n") continue;
    // Any header other than these two, a User-Agent for instance, fails the test.
    EXPECT_TRUE(absl::StartsWith(last[i], "Host: ") || absl::StartsWith(last[i], "Accept: "))
        << last[i];
  }
}

TEST_F(ParseTest, Failures) {
  const struct {
    const char* id;
    std::string want;  // the whole message, or its start when it ends with ": "
  } cases[] = {
      {"status-404", "Ошибка: статус код 404 (убедитесь, что таблица публичная)"},
      {"status-204", "Ошибка: статус код 204 (убедитесь, что таблица публичная)"},
      {"status-500", "Ошибка: статус код 500 (убедитесь, что таблица публичная)"},
      {"status-304", "Ошибка: статус код 304 (убедитесь, что таблица публичная)"},
      {"redirect-11", kDownload},
      {"loop", kDownload},
      {"redirect-file", kDownload},
      {"hang", kDownload},
      {"reset", kDownload},
      {"stall-40", kDecode},
      {"reset-body-40", kDecode},
      {"endless", kDecode},
      {"big-1048577", kDecode},
      {"slow-300", kDecode},  // one byte every 0.3 s: only the total bound ends it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A marker row goes in first, so that a failing Parse that cleared the caller's rows or added
    // to them would show.
    std::vector<SheetRow> rows(1);
    rows[0].Name = "untouched";
    const absl::Status s = ParseID(c.id, rows);
    if (absl::EndsWith(c.want, ": ")) {
      EXPECT_THAT(std::string(s.message()), StartsWith(c.want));
      EXPECT_GT(s.message().size(), c.want.size());  // the inner description is filled in
      // ... and travels on its own as well.
      EXPECT_EQ(ReasonOf(s), s.message().substr(c.want.size()));
    } else {
      EXPECT_EQ(s.message(), c.want);
      EXPECT_EQ(ReasonOf(s), c.want);
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Name, "untouched");
  }
}

TEST_F(ParseTest, SilenceEndsTheDownload) {
  // A burst of bytes and then nothing: the idle bound fires long before the total one.
  DownloadLimits limits = ShortLimits();
  // With the total bound at 60 s, only the 1 s idle bound can explain an early end.
  limits.total_timeout = absl::Seconds(60);
  std::vector<SheetRow> rows;
  for (const char* id : {"hang", "stall-200"}) {
    SCOPED_TRACE(id);
    const std::string message(ParseID(id, rows, limits).message());
    // One side is made a string_view so that the texts are compared and not two char pointers.
    // Silence before any answer is a download error, silence within the body a decoding error.
    EXPECT_THAT(message, StartsWith(id == std::string_view("hang") ? kDownload : kDecode));
    EXPECT_THAT(message, HasSubstr("no data received for 1s"));
  }
}

// Together with "redirect-11" in Failures this fixes the limit at exactly ten.
TEST_F(ParseTest, RedirectsUpToTen) {
  std::vector<SheetRow> rows;
  const absl::Status s = ParseID("redirect-10", rows);
  ASSERT_TRUE(s.ok()) << s;
  EXPECT_EQ(rows.size(), 2u);
}

TEST_F(ParseTest, OnlyRedirectCodesAreFollowed) {
  // Every answer carries a Location of a sheet that would decode.
  for (int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    const int before = sheets_->Requests();
    std::vector<SheetRow> rows;
    const absl::Status s = ParseID(absl::StrCat("moved-", code), rows);
    ASSERT_TRUE(s.ok()) << s;
    EXPECT_EQ(rows.size(), 2u);
    // One request for the redirect and one for its target.
    EXPECT_EQ(sheets_->Requests(), before + 2);
  }
  for (int code : {300, 304, 305, 306, 309, 399}) {
    SCOPED_TRACE(code);
    const int before = sheets_->Requests();
    std::vector<SheetRow> rows;
    const absl::Status s = ParseID(absl::StrCat("moved-", code), rows);
    EXPECT_EQ(s.message(),
              absl::StrFormat("Ошибка: статус код %d (убедитесь, что таблица публичная)", code));
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(sheets_->Requests(), before + 1);  // no second request
  }
}

TEST_F(ParseTest, BodyAtTheCapIsRead) {
  std::vector<SheetRow> rows;
  DownloadLimits limits = ShortLimits();
  // The cap is inclusive: 4096 bytes pass, and 4097 fail with the decoding prefix, like the other
  // faults within a body.
  limits.max_body_bytes = 4096;
  EXPECT_TRUE(ParseID("big-4096", rows, limits).ok());
  EXPECT_THAT(std::string(ParseID("big-4097", rows, limits).message()), StartsWith(kDecode));
}

TEST_F(ParseTest, LinkWithoutIDSendsNoRequest) {
  // The two replies are compared as text, which works only if asking for them does not change what
  // they say.
  const std::string before = Control("/__requests");
  std::vector<SheetRow> rows;
  const absl::Status s =
      NewGoogleTableScheduleParser(*origin_, ShortLimits())->Parse({}, "https://h/d/Ж", Rows(rows));
  EXPECT_EQ(s.message(), kNoID);
  EXPECT_EQ(Control("/__requests"), before);
}

TEST(Parse, ConnectionRefused) {
  // A port that was just free: nothing listens there.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port lets the kernel choose a free port; getsockname reads back which one, and
  // close gives it up so that the connection is refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  std::vector<SheetRow> rows;
  const absl::Status s =
      NewGoogleTableScheduleParser(absl::StrCat("http://127.0.0.1:", ntohs(a.sin_port)))
          ->Parse({}, "https://docs.google.com/spreadsheets/d/x/edit", Rows(rows));
  EXPECT_THAT(std::string(s.message()), StartsWith(kDownload));
  EXPECT_THAT(std::string(s.message()), HasSubstr("/spreadsheets/d/x/export?format=csv"));
}

}  // namespace
}  // namespace stage_wall::sheet
