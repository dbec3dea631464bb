/*
 * Checks the header rules, the timeout and media type parsers and the status mapping against
 * tables of inputs and exact results, without a server. Most BuildMetadata cases go through a
 * fixture that captures stderr during the call, because a skipped header shows up only as a log
 * line, and that tests each returned entry with IsValidGrpcMetadata. Cases that pass an empty host
 * and client address do so to keep forwarding entries out of the expected list.
 */
#include "internal/gateway/runtime/metadata.h"

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace stage_wall::gateway::runtime {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

TEST(CanonicalHeaderKeyTest, Table) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("x-forwarded-for"), "X-Forwarded-For");
  EXPECT_EQ(CanonicalHeaderKey("grpc-metadata-foo-bin"), "Grpc-Metadata-Foo-Bin");
  // Each dash asks for a capital again, so an empty word between two dashes does no harm.
  EXPECT_EQ(CanonicalHeaderKey("a--b"), "A--B");
  // The digit uses up the word's first place, so the letter after it stays lower-case.
  EXPECT_EQ(CanonicalHeaderKey("1abc"), "1abc");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");  // not a token: unchanged
  EXPECT_EQ(CanonicalHeaderKey(""), "");
}

TEST(ParseGrpcTimeoutTest, Table) {
  struct Case {
    const char* value;
    std::optional<absl::Duration> want;
  };
  // Zero is no deadline whatever its sign. 876000 hours are 100 years of 365 days, just under the
  // cap of 878400 hours, and pass unchanged. 9223372036854775807n is about 292 years and is
  // clamped; -9223372036854775808n takes the branch for the smallest int64_t; the huge hour and
  // minute counts saturate before the clamp.
  const Case ok[] = {
      {"0S", std::nullopt},
      {"-0m", std::nullopt},
      {"+000n", std::nullopt},
      {"1H", absl::Hours(1)},
      {"2M", absl::Minutes(2)},
      {"3S", absl::Seconds(3)},
      {"4m", absl::Milliseconds(4)},
      {"5u", absl::Microseconds(5)},
      {"6n", absl::Nanoseconds(6)},
      {"+7S", absl::Seconds(7)},
      {"-1S", absl::Seconds(-1)},
      {"876000H", absl::Hours(876000)},
      {"9223372036854775807n", absl::Hours(100 * 366 * 24)},
      {"-9223372036854775808n", -absl::Hours(100 * 366 * 24)},
      {"9223372036854775807H", absl::Hours(100 * 366 * 24)},
      {"-9223372036854775807M", -absl::Hours(100 * 366 * 24)},
  };
  for (const Case& c : ok) {
    SCOPED_TRACE(c.value);
    absl::StatusOr<std::optional<absl::Duration>> d = ParseGrpcTimeout(c.value);
    ASSERT_TRUE(d.ok()) << d.status();
    // Comparing optionals tells "no deadline" (nullopt) from a deadline of zero length.
    EXPECT_EQ(*d, c.want);
  }
  // The last byte is taken as the unit, so "5s " fails on its space and "5h" on its case. "-S" has
  // no digits left after the sign, and in "--1S" the second sign is read as a digit.
  // 9223372036854775808n gets through the accumulator and is refused for being positive, while the
  // twenty nines stop inside the digit loop.
  const char* bad[] = {"1",
                       "S",
                       "",
                       "5x",
                       "5s ",
                       " 5S",
                       "-S",
                       "+S",
                       "5h",
                       "1.5S",
                       "0x1S",
                       "1_0S",
                       "--1S",
                       "9223372036854775808n",
                       "99999999999999999999S"};
  for (const char* v : bad) {
    SCOPED_TRACE(v);
    // The whole status is compared, so the message must repeat the value exactly as received,
    // spaces included.
    EXPECT_EQ(ParseGrpcTimeout(v).status(),
              absl::InvalidArgumentError(std::string("invalid grpc-timeout: ") + v));
  }
}

// The codes that reach the gateway, each with the status a client sees, and codes no gRPC status
// has.
TEST(HTTPStatusFromCodeTest, CodesTheSystemProduces) {
  struct Case {
    const char* name;
    absl::StatusCode code;
    int http;
  } cases[] = {
      {"a reply", absl::StatusCode::kOk, 200},
      {"the client went away", absl::StatusCode::kCancelled, 499},
      {"a failure of unknown kind", absl::StatusCode::kUnknown, 500},
      {"a bad form or header", absl::StatusCode::kInvalidArgument, 400},
      {"a call past its deadline", absl::StatusCode::kDeadlineExceeded, 504},
      {"no such route", absl::StatusCode::kNotFound, 404},
      {"not allowed", absl::StatusCode::kPermissionDenied, 403},
      {"over a limit", absl::StatusCode::kResourceExhausted, 429},
      {"a precondition unmet", absl::StatusCode::kFailedPrecondition, 400},
      {"no such method", absl::StatusCode::kUnimplemented, 501},
      {"the schedule file unreadable", absl::StatusCode::kInternal, 500},
      {"the API port down", absl::StatusCode::kUnavailable, 503},
      {"no credentials", absl::StatusCode::kUnauthenticated, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HTTPStatusFromCode(static_cast<int>(c.code)), c.http);
  }
  // -1 and 17 lie just outside the two ends of the 17-entry table.
  for (int unknown : {-1, 17, 1000}) EXPECT_EQ(HTTPStatusFromCode(unknown), 500) << unknown;
}

TEST(ParseMediaTypeTest, Table) {
  const char* ok[] = {
      "application/json",
      "application/x-www-form-urlencoded; charset=utf-8",
      "text/plain;charset=\"utf-8\";format=flowed",
      "text/plain ; q=\"a \\\" b\"",
      "text/plain;",
      " text/plain ",
      "*/*",
  };
  for (const char* v : ok) {
    SCOPED_TRACE(v);
    EXPECT_TRUE(ParseMediaType(v).ok()) << ParseMediaType(v);
  }
  // "te xt/plain" fails because the token "te" is not followed by '/'. In "text/plain; a=b c" the
  // value ends at the space and the parser then wants ';'. The non-ASCII subtype stops at its
  // first byte above 0x7F for the same reason.
  const char* bad[] = {"",
                       "text",
                       "text/",
                       "/plain",
                       "text/plain charset=utf-8",
                       "text/plain; charset",
                       "text/plain; charset=",
                       "text/plain; charset=\"open",
                       "te xt/plain",
                       "text/plain; a=b c",
                       "text/pl\xc3\xa4in"};
  for (const char* v : bad) {
    SCOPED_TRACE(v);
    EXPECT_EQ(ParseMediaType(v).code(), absl::StatusCode::kInvalidArgument);
  }
}

// Fixture whose Build stands in for calling BuildMetadata directly. Its default host and address
// add two forwarding entries at the end of a result; tests that want just their own headers pass
// "" for both.
class BuildMetadataTest : public ::testing::Test {
 protected:
  // Runs BuildMetadata and keeps its log output.
  absl::StatusOr<Metadata> Build(const std::vector<Header>& headers,
                                 std::string_view host = "example.com:8090",
                                 std::string_view ip = "192.0.2.1") {
    // GoogleTest allows one stderr capture at a time, so it is closed right after the call, before
    // anything is asserted.
    testing::internal::CaptureStderr();
    absl::StatusOr<Metadata> md = BuildMetadata(headers, host, ip);
    log_ = testing::internal::GetCapturedStderr();
    if (md.ok()) {
      // Every successful result in this fixture is thereby also a test of the guarantee on keys
      // and values.
      for (const auto& [k, v] : *md) EXPECT_TRUE(IsValidGrpcMetadata(k, v)) << k;
    }
    return md;
  }

  // Log output of the latest Build only; each call overwrites it.
  std::string log_;
};

TEST_F(BuildMetadataTest, PassesOnTheRulesHeaders) {
  absl::StatusOr<Metadata> md = Build({
      {"Authorization", "Bearer t"},
      {"accept", "application/json"},
      {"User-Agent", "curl/8"},
      {"Cookie", "a=1"},
      {"Cookie", "b=2"},
      {"Grpc-Metadata-Trace-Id", "abc"},
      {"grpc-metadata-Foo.Bar_baz", "x"},
      {"Grpc-Metadata-Data-Bin", "AAEC"},
      {"Grpc-Metadata-Short-Bin", "AAE"},
      {"Content-Type", "application/json"},
      {"X-Unknown", "dropped"},
      {"Host", "ignored.example"},
      {"Grpc-Timeout", "1S"},
  });
  ASSERT_TRUE(md.ok()) << md.status();
  // ElementsAre fixes the order: entries follow the request's headers, repeated cookies stay
  // separate, and the forwarding pair comes last. "AAE" decodes to two bytes without its padding.
  // Content-Type, X-Unknown, Host and Grpc-Timeout are absent, being neither listed nor prefixed.
  EXPECT_THAT(
      *md, ElementsAre(
               Pair("authorization", "Bearer t"), Pair("http-authorization", "Bearer t"),
               Pair("http-accept", "application/json"), Pair("http-user-agent", "curl/8"),
               Pair("http-cookie", "a=1"), Pair("http-cookie", "b=2"), Pair("trace-id", "abc"),
               Pair("foo.bar_baz", "x"), Pair("data-bin", std::string("\x00\x01\x02", 3)),
               Pair("short-bin", std::string("\x00\x01", 2)),
               Pair("x-forwarded-host", "example.com:8090"), Pair("x-forwarded-for", "192.0.2.1")));
  // Dropping an unlisted header is normal and leaves no log line, unlike skipping an invalid one.
  EXPECT_THAT(log_, IsEmpty());
}

TEST_F(BuildMetadataTest, ForwardedHeaders) {
  struct Case {
    const char* name;
    std::vector<Header> headers;
    std::string host, ip;
    Metadata want;
  };
  // In the empty X-Forwarded-Host case the first value, though empty, shuts out "b", so the result
  // falls back to the request's host. An X-Forwarded-For value that is already a list is joined as
  // it stands.
  const Case cases[] = {
      {"host and ip", {}, "h:1", "::1", {{"x-forwarded-host", "h:1"}, {"x-forwarded-for", "::1"}}},
      {"first X-Forwarded-Host wins",
       {{"X-Forwarded-Host", "a"}, {"x-forwarded-host", "b"}},
       "h",
       "",
       {{"x-forwarded-host", "a"}}},
      {"empty X-Forwarded-Host gives the host",
       {{"X-Forwarded-Host", ""}, {"X-Forwarded-Host", "b"}},
       "h",
       "",
       {{"x-forwarded-host", "h"}}},
      {"X-Forwarded-For values in order, then the client",
       {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}, {"x-forwarded-for", "10.0.0.3"}},
       "",
       "127.0.0.1",
       {{"x-forwarded-for", "10.0.0.1, 10.0.0.2, 10.0.0.3, 127.0.0.1"}}},
      {"nothing known", {}, "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<Metadata> md = Build(c.headers, c.host, c.ip);
    ASSERT_TRUE(md.ok()) << md.status();
    EXPECT_EQ(*md, c.want);
  }
}

TEST_F(BuildMetadataTest, SkipsWhatIsNotValidMetadataWithALogLine) {
  struct Case {
    const char* name;
    Header header;
    std::string log;
  };
  // '!' is a token character but not a metadata key character, so the name fails on its key. The
  // prefix is stripped before logging, hence 70000 bytes in the message.
  const std::string long_name = "Grpc-Metadata-" + std::string(70000, '!');
  // A bad value is logged under the canonical header name ("Grpc-Metadata-X"), a bad key as the
  // stripped, lower-cased key ("a!b"). The tab case shows that control characters count as
  // non-printable too.
  const Case cases[] = {
      {"non-ASCII standard header",
       {"User-Agent", "Мой браузер"},
       R"(ERROR: Value of HTTP header "User-Agent" contains non-ASCII value (not valid as gRPC )"
       R"(metadata): skipping)"},
      {"control character",
       {"grpc-metadata-x", "a\tb"},
       R"(ERROR: Value of HTTP header "Grpc-Metadata-X" contains non-ASCII value)"},
      {"key character",
       {"Grpc-Metadata-A!b", "v"},
       R"(ERROR: HTTP header name "a!b" is not valid as gRPC metadata key; skipping)"},
      {"non-ASCII key", {"Grpc-Metadata-Ключ", "v"}, R"(HTTP header name "Ключ" is not valid)"},
      {"pseudo-header", {"Grpc-Metadata-:path", "/x"}, R"(HTTP header name ":path" is not valid)"},
      {"70 KB name, quoted in part",
       {long_name, "v"},
       "ERROR: HTTP header name \"" + std::string(kLogQuoteBytes, '!') +
           "\"... (70000 bytes in all) is not valid as gRPC metadata key; skipping\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<Metadata> md = Build({c.header}, "", "");
    ASSERT_TRUE(md.ok()) << md.status();
    // A skipped header does not fail the request: the status is OK and the list is merely empty.
    EXPECT_THAT(*md, IsEmpty());
    EXPECT_THAT(log_, HasSubstr(c.log));
  }
}

// Keys that mean something to gRPC or HTTP/2 are metadata like any other here; what HTTP/2
// forbids in a request is the client connection's to leave out.
TEST_F(BuildMetadataTest, PassesKeysThatGrpcGivesAMeaning) {
  for (const char* key :
       {"Grpc-Timeout", "Grpc-Status", "Grpc-Message", "Grpc-Encoding", "Grpc-Accept-Encoding",
        "Grpc-Internal-Encoding-Request", "Grpc-Trace-Bin", "Content-Type", "Te", "User-Agent",
        "Host", "Connection", "Upgrade", "Transfer-Encoding", "Lb-Token"}) {
    SCOPED_TRACE(key);
    // Header holds views, so the joined name needs a variable that lives through the Build call.
    const std::string name = std::string("Grpc-Metadata-") + key;
    absl::StatusOr<Metadata> md = Build({{name, "AAAA"}}, "", "");
    ASSERT_TRUE(md.ok()) << md.status();
    const std::string lower = absl::AsciiStrToLower(key);
    // "AAAA" is valid both as text and as base64, where its four zero sextets make three zero
    // bytes, so one input serves both kinds of key.
    const std::string value = absl::EndsWith(lower, "-bin") ? std::string(3, '\0') : "AAAA";
    EXPECT_THAT(*md, ElementsAre(Pair(lower, value)));
    EXPECT_EQ(log_, "");
  }
}

TEST_F(BuildMetadataTest, Failures) {
  struct Case {
    const char* name;
    std::vector<Header> headers;
    absl::Status want;
  };
  // Byte positions in the base64 messages count from 0: in "A*==" the '*' is byte 1. Authorization
  // and the forwarding values skip the printable check in the loop, so bad bytes there fail the
  // whole call with Internal instead of being logged and skipped. "AAE=" decodes to the bytes 0
  // and 1, which a text key such as "-bin" cannot carry.
  const Case cases[] = {
      {"bad base64",
       {{"Grpc-Metadata-Data-Bin", "A*=="}},
       absl::InvalidArgumentError(
           "invalid binary header Grpc-Metadata-Data-Bin: bad base64 at byte 1")},
      {"padding on a length that is no multiple of 4",
       {{"grpc-metadata-data-bin", "AA="}},
       absl::InvalidArgumentError(
           "invalid binary header Grpc-Metadata-Data-Bin: bad base64 at byte 2")},
      {"misplaced padding",
       {{"Grpc-Metadata-Data-Bin", "A==="}},
       absl::InvalidArgumentError(
           "invalid binary header Grpc-Metadata-Data-Bin: bad base64 at byte 1")},
      {"empty key",
       {{"Grpc-Metadata-", "v"}},
       absl::InternalError("there is an empty key in the header")},
      {"non-ASCII Authorization",
       {{"Authorization", "Bearer тест"}},
       absl::InternalError(
           R"(header key "authorization" contains value with non-printable ASCII characters)")},
      {"non-ASCII X-Forwarded-For",
       {{"X-Forwarded-For", "\x01"}},
       absl::InternalError(
           R"(header key "x-forwarded-for" contains value with non-printable ASCII characters)")},
      {"non-ASCII X-Forwarded-Host",
       {{"X-Forwarded-Host", "\xff"}},
       absl::InternalError(
           R"(header key "x-forwarded-host" contains value with non-printable ASCII characters)")},
      {"\"-bin\" alone is no binary key to gRPC",
       {{"Grpc-Metadata--Bin", "AAE="}},
       absl::InternalError(
           R"(header key "-bin" contains value with non-printable ASCII characters)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Build(c.headers).status(), c.want);
  }
}

TEST(Base64Test, AcceptsBothForms) {
  // Padded and unpadded forms give the same bytes. "+/+/" covers the two non-alphanumeric digits,
  // 62 and 63, whose 24 bits come out as fb ff bf.
  const std::pair<const char*, std::string> cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zg", "f"},
      {"Zm8=", "fo"},
      {"Zm8", "fo"},
      {"Zm9v", "foo"},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    absl::StatusOr<Metadata> md = BuildMetadata({{"Grpc-Metadata-X-Bin", in}}, "", "");
    ASSERT_TRUE(md.ok()) << md.status();
    EXPECT_THAT(*md, UnorderedElementsAre(Pair("x-bin", want)));
  }
  // A lone "Z" carries six bits, less than a byte. The others have too little or too much padding,
  // digits of the URL-safe alphabet, data after the padding, or a space inside.
  for (const char* bad : {"Z", "Zg=", "Zg===", "Z===", "Zm9v=", "Zg-_", "Zg==Zg==", "Z g="}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(BuildMetadata({{"Grpc-Metadata-X-Bin", bad}}, "", "").status().code(),
              absl::StatusCode::kInvalidArgument);
  }
}

}  // namespace
}  // namespace stage_wall::gateway::runtime
