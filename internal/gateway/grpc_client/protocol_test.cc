/*
 * Checks the wire rules function by function, mostly with tables of inputs and expected results.
 * The cases sit on the edges: the step from eight digits to nine, escapes cut short, padding of
 * the wrong length, a suffix with no name before it. No state passes between tests, so a row can
 * be added or moved freely, and each loop prints its input when an expectation fails.
 */
#include "internal/gateway/grpc_client/protocol.h"

#include <gtest/gtest.h>

namespace stage_wall::gateway::grpc_client {
namespace {

TEST(EncodeTimeoutTest, EightDigitsRoundedUp) {
  // Each change of unit comes from the eight-digit limit. 100 hours is 360000000 ms, nine digits,
  // so it is sent as 360000 seconds; 100 years of 365 days is 3153600000 s, so it is sent in
  // minutes.
  const std::pair<absl::Duration, std::string> cases[] = {
      {absl::Nanoseconds(1), "1n"},
      {absl::Nanoseconds(99999999), "99999999n"},
      {absl::Nanoseconds(100000000), "100000u"},
      {absl::Nanoseconds(100000001), "100001u"},
      {absl::Seconds(10), "10000000u"},
      {absl::Seconds(100), "100000m"},
      {absl::Hours(100), "360000S"},
      {absl::Hours(24 * 365 * 100), "52560000M"},
  };
  for (const auto& [timeout, text] : cases) {
    EXPECT_EQ(EncodeTimeout(timeout), text) << timeout;
  }
}

TEST(PercentDecodeTest, EscapesDecodedMalformedKept) {
  // Hex digits count in either case, and a decoded '%' is not scanned again. "%4" and "%" at the
  // end lack the two digits an escape needs.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"100%25 sure", "100% sure"},
      {"%D1%84%d0%b0%D0%B9%D0%BB", "файл"},
      {"bad %zz and %4", "bad %zz and %4"},
      {"end %", "end %"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(PercentDecode(in), out) << in;
}

TEST(BinaryHeaderTest, UnpaddedOutPaddedOrNotIn) {
  // The explicit length keeps the leading NUL byte in the string. The first three bytes make
  // "AAEC" and 0xFF makes "/w", whose '/' belongs to the standard alphabet.
  EXPECT_EQ(EncodeBinaryHeader(std::string("\x00\x01\x02\xff", 4)), "AAEC/w");
  EXPECT_EQ(DecodeBinaryHeader("AAEC/w").value(), std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(DecodeBinaryHeader("AAEC/w==").value(), std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(DecodeBinaryHeader("").value(), "");
  EXPECT_EQ(DecodeBinaryHeader("A").status(), absl::InvalidArgumentError("bad base64 length 1"));
  EXPECT_EQ(DecodeBinaryHeader("!!!!").status(),
            absl::InvalidArgumentError("bad base64 at byte 0"));
  // Three characters are not a padded length, so '=' counts as an ordinary bad character at index
  // 2.
  EXPECT_EQ(DecodeBinaryHeader("AA=").status(), absl::InvalidArgumentError("bad base64 at byte 2"));
}

// The edge is the key "-bin" alone: a text key whose value still goes in base64.
TEST(MetadataKeyTest, BinaryNeedsANameBeforeTheSuffix) {
  struct Case {
    const char* key;
    bool binary;
    bool base64;
  };
  const Case cases[] = {
      {"a-bin", true, true},  {"-bin", false, true},     {"bin", false, false},
      {"a-bi", false, false}, {"a-bin-x", false, false}, {"", false, false},
  };
  for (const Case& c : cases) {
    // Names the key in a failure of either expectation below.
    SCOPED_TRACE(c.key);
    EXPECT_EQ(IsBinaryKey(c.key), c.binary);
    EXPECT_EQ(IsBase64OnTheWire(c.key), c.base64);
  }
}

TEST(CheckMetadataTest, FirstFaultyEntryReported) {
  EXPECT_TRUE(CheckMetadata({{"a-bin", std::string("\x00", 1)}, {"a", "ok ~"}}).ok());
  // Two entries are faulty here; the empty key comes first, so it is the one reported. The next
  // check swaps the order.
  EXPECT_EQ(CheckMetadata({{"a", "v"}, {"", "v"}, {"b", "\x01"}}),
            absl::InternalError("there is an empty key in the header"));
  EXPECT_EQ(
      CheckMetadata({{"b", "\x01"}, {"", "v"}}),
      absl::InternalError(R"(header key "b" contains value with non-printable ASCII characters)"));
  EXPECT_EQ(CheckMetadata({{"-bin", std::string("\x00", 1)}}),
            absl::InternalError(
                R"(header key "-bin" contains value with non-printable ASCII characters)"));
  // The key holds a control byte of its own, which is not a fault here but must appear escaped in
  // the message.
  EXPECT_EQ(CheckMetadata({{"k\x01", "\x7f"}}),
            absl::InternalError(
                R"(header key "k\x01" contains value with non-printable ASCII characters)"));
}

TEST(StatusFromHttpTest, MappedAsGrpcDoes) {
  const std::pair<int, absl::StatusCode> cases[] = {
      {400, absl::StatusCode::kInternal},         {401, absl::StatusCode::kUnauthenticated},
      {403, absl::StatusCode::kPermissionDenied}, {404, absl::StatusCode::kUnimplemented},
      {429, absl::StatusCode::kUnavailable},      {502, absl::StatusCode::kUnavailable},
      {503, absl::StatusCode::kUnavailable},      {504, absl::StatusCode::kUnavailable},
      {500, absl::StatusCode::kUnknown},          {302, absl::StatusCode::kUnknown},
  };
  // 500 and 302 have no case of their own and show the fallback to Unknown.
  for (const auto& [http, code] : cases) EXPECT_EQ(StatusFromHttp(http).code(), code) << http;
}

TEST(ContentTypeTest, GrpcAndItsSubtypes) {
  for (std::string_view ok : {"application/grpc", "application/grpc+proto",
                              "application/grpc;charset=utf-8", "Application/gRPC"}) {
    EXPECT_TRUE(IsGrpcContentType(ok)) << ok;
  }
  // "application/grpc-web" shares the whole prefix and fails only on the '-' after it.
  for (std::string_view bad : {"", "application/json", "application/grpc-web", "text/plain"}) {
    EXPECT_FALSE(IsGrpcContentType(bad)) << bad;
  }
}

TEST(ForbiddenInRequestTest, OnlyWhatHttp2Forbids) {
  for (auto [key, value] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"connection", "close"},
           {"keep-alive", "5"},
           {"proxy-connection", "x"},
           {"transfer-encoding", "chunked"},
           {"upgrade", "h2c"},
           {"te", "gzip"},
           {":path", "/x"}}) {
    EXPECT_TRUE(ForbiddenInRequest(key, value)) << key;
  }
  // "te" stands in both lists because its value decides. "grpc-status" passes too: that field is
  // the concern of IsTransportField, not of this check.
  for (auto [key, value] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"te", "trailers"},
           {"grpc-status", "5"},
           {"content-type", "text/plain"},
           {"user-agent", "x"},
           {"host", "x"}}) {
    EXPECT_FALSE(ForbiddenInRequest(key, value)) << key;
  }
}

}  // namespace
}  // namespace stage_wall::gateway::grpc_client
