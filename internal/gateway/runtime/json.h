// Renders protobuf messages as the gateway's JSON bodies: the proto3 JSON mapping with every field
// written (an empty text as "", an empty list as []), members named by their JSON name in
// declaration order, one line, no blanks, no trailing newline. Strings escape only '"', '\\',
// \b \t \n \f \r and the other characters below U+0020 (as \u00xx); everything else, including
// '/', '<', '>', '&', U+007F and U+2028, is written as its raw UTF-8 bytes.
//
//   absl::StatusOr<std::string> body = runtime::Marshal(reply);
//   absl::StatusOr<std::string> body = runtime::Transcode(*GetDaysRsp::descriptor(), wire);
#pragma once

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"

namespace stage_wall::gateway::runtime {

// Supported field kinds: string, bytes (base64), bool, all integer kinds (64-bit ones quoted, as
// the mapping says), float/double, enum (by name), nested messages and repeated fields of all of
// these; an unset singular message is null, an unset oneof member is left out. Maps, the
// well-known types with JSON forms of their own (an element of google.protobuf.Any, Timestamp,
// ...) and strings that are not valid UTF-8 fail with InvalidArgument.
absl::StatusOr<std::string> Marshal(const google::protobuf::Message& m);

// Appends the rendering of `m` to `*out`, made by reflection: the rendering that the transcoder
// below is held to. On error `*out` holds a partial rendering: discard it.
absl::Status MarshalByReflectionTo(const google::protobuf::Message& m, std::string* out);

// Renders the message of type `type` whose serialized form is `wire` without building it: the
// same text, or the same error, that Marshal gives for the message that parsing `wire` yields.
// The bytes are read as protobuf's parser reads them: unknown fields are skipped, repeated
// numbers may come packed or not, a singular field seen twice keeps its last value, a message
// field seen twice merges its parts, a oneof keeps the member seen last and a closed enum skips
// values it does not name. Bytes that do not parse fail with DataLoss; a proto3 text that is not
// UTF-8 fails as Marshal fails on it (InvalidArgument), also where a later value replaces it.
// Required fields of proto2 messages are not checked (as ParsePartialFromString).
absl::StatusOr<std::string> Transcode(const google::protobuf::Descriptor& type,
                                      std::string_view wire);

// Appends the rendering of `wire` to `*out`. On error `*out` holds a partial rendering: discard
// it.
absl::Status TranscodeTo(const google::protobuf::Descriptor& type, std::string_view wire,
                         std::string* out);

// Appends `s` as a JSON string (quotes included) by the escaping rules above. Returns false if `s`
// is not valid UTF-8 (its bytes are appended all the same); Marshal fails on such a string.
bool AppendJsonString(std::string_view s, std::string* out);

}  // namespace stage_wall::gateway::runtime
