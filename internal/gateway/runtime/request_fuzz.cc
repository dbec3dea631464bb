// libFuzzer target for the request path: target decoding and dispatch, the header to metadata
// rules, Grpc-Timeout, form checking and JSON string escaping.
//
// Input: lines "method", "target", "host", "client ip", then "Name: value" header lines, then
// an empty line and the body.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gateway/runtime/form.h"
#include "internal/gateway/runtime/json.h"
#include "internal/gateway/runtime/metadata.h"
#include "internal/gateway/runtime/routes.h"
#include "internal/text/quote.h"
#include "proto/main.pb.h"
#include "simdjson.h"

namespace runtime = stage_wall::gateway::runtime;
namespace text = stage_wall::text;

namespace {

// Aborting is what makes libFuzzer report the input as a crash and keep it. Unlike assert, this
// also works in builds with NDEBUG.
void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// gRPC C++'s own rule for application metadata, written out independently of BuildMetadata.
bool GrpcAccepts(const std::string& key, const std::string& value) {
  // The test for an empty key comes first so that key[0] is a real character.
  if (key.empty() || key[0] == ':') return false;
  for (unsigned char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) {
      return false;
    }
  }
  // A binary key needs at least one character before "-bin": "x-bin" may hold any bytes, while the
  // bare "-bin" has size 4 and falls through to the printable-text rule.
  if (key.size() > 4 && key.compare(key.size() - 4, 4, "-bin") == 0) return true;
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// Built on the first call and kept for the life of the process, since a Dispatch points into this
// vector. An unsupported http rule makes value() fail at once, before any input is tested.
const std::vector<runtime::Route>& Routes() {
  static const auto* routes = new std::vector<runtime::Route>(
      runtime::RoutesFor(*gulls::stage_wall::PingReq::descriptor()->file()->service(0)).value());
  return *routes;
}

// The verdict must be the same for the whole form and for pieces of three bytes. Pieces that small
// split escapes: "a%20b" arrives as "a%2" and "0b", so the reader has to carry its state from one
// Feed to the next.
void FuzzForm(std::string_view data) {
  const absl::Status whole = runtime::ValidateForm(data);
  runtime::FormReader chunked;
  for (size_t i = 0; i < data.size(); i += 3) chunked.Feed(data.substr(i, 3));
  Check(chunked.Finish() == whole, "form verdict depends on chunking");
}

// Uses simdjson as a second opinion, first on whether the bytes are UTF-8, then by parsing the
// rendered string and comparing it with the input. For invalid UTF-8 the output is not examined.
void FuzzJsonString(std::string_view s) {
  std::string out;
  const bool valid = runtime::AppendJsonString(s, &out);
  Check(valid == simdjson::validate_utf8(s.data(), s.size()), "UTF-8 verdict");
  if (!valid) return;
  // The parser must stay alive until the comparison is done, because the string read back is a
  // view into its memory.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  Check(parser.parse(out).get(doc) == simdjson::SUCCESS, "rendered string is not JSON");
  std::string_view back;
  Check(doc.get(back) == simdjson::SUCCESS && back == s, "rendered string does not round-trip");
}

}  // namespace

// Runs one input through each stage in turn. A broken rule aborts in Check, so returning 0 means
// that the input passed. A rejected path or header does not end the run; the later stages still
// get their share of the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view body;
  // The first blank line ends the headers. Without one the body is empty and the whole input is
  // read as lines.
  if (size_t blank = in.find("\n\n"); blank != std::string_view::npos) {
    body = in.substr(blank + 2);
    in = in.substr(0, blank);
  }
  std::vector<std::string_view> lines;
  while (!in.empty()) {
    size_t nl = in.find('\n');
    lines.push_back(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  while (lines.size() < 4) lines.emplace_back();
  // Short input was padded with empty lines above, so these four indexes exist.
  const std::string_view method = lines[0], target = lines[1], host = lines[2], ip = lines[3];

  std::vector<runtime::Header> headers;
  std::string_view content_type, override_value, timeout;
  bool has_content_type = false, has_override = false, has_timeout = false;
  for (size_t i = 4; i < lines.size(); ++i) {
    // The search starts at the second character so that a name may begin with a colon: ":path: /x"
    // gives the name ":path". Lines without a later colon are ignored.
    const size_t colon = lines[i].find(':', 1);
    if (colon == std::string_view::npos) continue;
    std::string_view name = lines[i].substr(0, colon), value = lines[i].substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    headers.emplace_back(name, value);
    const std::string canonical = runtime::CanonicalHeaderKey(name);
    // For these three headers the first one counts, even if it is empty, which is why a flag is
    // kept beside each value. Repeats still go into the list for BuildMetadata.
    if (canonical == "Content-Type" && !has_content_type) {
      content_type = value;
      has_content_type = true;
      (void)runtime::ParseMediaType(value);
    } else if (canonical == "X-Http-Method-Override" && !has_override) {
      override_value = value;
      has_override = true;
    } else if (canonical == "Grpc-Timeout" && !has_timeout) {
      timeout = value;
      has_timeout = true;
    }
  }

  // Routing.
  absl::StatusOr<std::string> path = runtime::DecodePath(target);
  if (path.ok()) {
    const runtime::Dispatch d =
        runtime::DispatchRequest(Routes(), {.method = method,
                                            .path = *path,
                                            .content_type = content_type,
                                            .method_override = override_value});
    // A route and a failure exclude each other. The path is split again here to confirm that each
    // segment equals the route's.
    if (d.route != nullptr) {
      Check(d.status.ok(), "a route with a failure");
      const std::vector<std::string_view> segments = runtime::SplitPath(*path);
      Check(segments.size() == d.route->segments.size(), "route does not match the path");
      for (size_t i = 0; i < segments.size(); ++i) {
        Check(segments[i] == d.route->segments[i], "route does not match the path");
      }
    } else {
      const absl::StatusCode c = d.status.code();
      Check(c == absl::StatusCode::kInvalidArgument || c == absl::StatusCode::kNotFound ||
                c == absl::StatusCode::kUnimplemented,
            "unexpected routing failure");
    }
    // The query is cut from the raw target, as the decoded path no longer has it. Query and body
    // are checked as separate forms.
    if (d.parse_form) {
      const size_t q = target.find('?');
      FuzzForm(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
      FuzzForm(body);
    }
  }

  // Deadline.
  absl::StatusOr<std::optional<absl::Duration>> deadline = runtime::ParseGrpcTimeout(timeout);
  // Without the header the value is empty, which ParseGrpcTimeout refuses, so such input tests the
  // message. On success the bound is 100 * 366 * 24 = 878400 hours, and zero must have been turned
  // into no value.
  if (deadline.ok()) {
    Check(!deadline->has_value() || (**deadline != absl::ZeroDuration() &&
                                     absl::AbsDuration(**deadline) <= absl::Hours(878400)),
          "deadline out of range");
  } else {
    Check(deadline.status().message() == "invalid grpc-timeout: " + std::string(timeout),
          "grpc-timeout message");
  }

  // Metadata: whatever comes back must be metadata by gRPC's rule for its keys and values (keys
  // that gRPC gives a meaning, "grpc-" ones included, are passed on like any other).
  absl::StatusOr<runtime::Metadata> md = runtime::BuildMetadata(headers, host, ip);
  if (md.ok()) {
    for (const auto& [k, v] : *md) {
      Check(GrpcAccepts(k, v), "metadata gRPC would refuse");
    }
  } else {
    // InvalidArgument comes from undecodable "-bin" values, Internal from an empty key or from
    // text that may not be sent.
    const absl::StatusCode c = md.status().code();
    Check(c == absl::StatusCode::kInvalidArgument || c == absl::StatusCode::kInternal,
          "unexpected metadata failure");
  }

  FuzzJsonString(body);
  (void)text::Quote(body);
  return 0;
}
