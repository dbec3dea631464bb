// gRPC's HTTP/2 wire rules, apart from any connection: which metadata may be sent and how its
// values are coded, header values, and status codes derived from HTTP. The gateway's header rules
// use the metadata ones too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace stage_wall::gateway::grpc_client {

// True for the key of binary metadata: a name of at least one character followed by "-bin", as
// gRPC's grammar has it (Binary-Header = Header-Name "-bin"). The value under any other key is
// text, printable ASCII only; so "-bin" alone is a text key, as gRPC's own check has it.
bool IsBinaryKey(std::string_view key);

// True for a key whose values are base64 on the wire: any that ends in "-bin", "-bin" alone
// included. gRPC's transports code those so; a value under "-bin" sent as it stands would reach
// a gRPC C++ server decoded, so another value.
bool IsBase64OnTheWire(std::string_view key);

// True if every byte of `v` is printable ASCII (0x20 to 0x7E), as a text metadata value must be.
bool IsAsciiPrintable(std::string_view v);

// The checks a gRPC client makes before it sends metadata, entry by entry, the first fault
// reported: Internal "there is an empty key in the header", or "header key %q contains value with
// non-printable ASCII characters" for a value other than printable ASCII under a key that is not
// binary.
absl::Status CheckMetadata(const std::vector<std::pair<std::string, std::string>>& md);

// The "grpc-timeout" value for `timeout` (> 0): at most eight digits and the unit, rounded up.
std::string EncodeTimeout(absl::Duration timeout);

// "grpc-message" with its %XX escapes decoded; a malformed escape is kept as it stands.
std::string PercentDecode(std::string_view s);

// Base64, standard alphabet. Encoding writes no padding; decoding takes padding when the length
// is a multiple of 4 and none otherwise, and fails with InvalidArgument "bad base64 length N" or
// "bad base64 at byte N".
std::string EncodeBinaryHeader(std::string_view value);
absl::StatusOr<std::string> DecodeBinaryHeader(std::string_view value);

// The call's status for a reply whose ":status" is not 200.
absl::Status StatusFromHttp(int http_status);

// The call's status for a stream reset with HTTP/2 error `error_code`.
absl::Status StatusFromReset(uint32_t error_code);

// True for a "content-type" of gRPC: application/grpc, alone or followed by "+" or ";".
bool IsGrpcContentType(std::string_view value);

// Keys that HTTP/2 forbids in a request (connection-specific fields, "te" but for "trailers",
// pseudo-header names): such metadata is not sent.
bool ForbiddenInRequest(std::string_view key, std::string_view value);

// Reply fields that belong to the protocol rather than to the call's metadata.
bool IsTransportField(std::string_view key);

}  // namespace stage_wall::gateway::grpc_client
