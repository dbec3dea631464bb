// gRPC's HTTP/2 wire rules that the client needs, apart from any connection: header values,
// status codes derived from HTTP, and message framing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/time/time.h"

namespace stage_wall::gateway::grpc_client {

// True for a metadata key whose values are binary: sent and received in base64.
bool IsBinaryKey(std::string_view key);

// True if every byte of `v` is printable ASCII (0x20 to 0x7E), as a text metadata value must be.
bool IsPrintable(std::string_view v);

// The "grpc-timeout" value for `timeout` (> 0): at most eight digits and the unit, rounded up.
std::string EncodeTimeout(absl::Duration timeout);

// "grpc-message" with its %XX escapes decoded; a malformed escape is kept as it stands.
std::string PercentDecode(std::string_view s);

// Base64, standard alphabet; encoding writes no padding, decoding takes it or not.
std::string EncodeBinaryHeader(std::string_view value);
std::optional<std::string> DecodeBinaryHeader(std::string_view value);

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
