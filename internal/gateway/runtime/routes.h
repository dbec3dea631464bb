// The gateway's routing rules: routes read from the schema's google.api.http options, the decoded
// request path and the decision which route (if any) a request runs.
//
//   const auto* service = gulls::stage_wall::PingReq::descriptor()->file()->FindServiceByName(
//       "stageWall");
//   absl::StatusOr<std::vector<Route>> routes = RoutesFor(*service);
//   Dispatch d = DispatchRequest(*routes, {method, *DecodePath(target), content_type, ""});
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "google/protobuf/descriptor.h"

namespace stage_wall::gateway::runtime {

struct Route {
  std::string http_method;            // "GET", "POST", ... or a custom rule's kind, as written
  std::vector<std::string> segments;  // literal path segments: "/ping" -> {"ping"}
  const google::protobuf::MethodDescriptor* method = nullptr;
};

// The route of `method`'s google.api.http option. Only literal paths are supported: a path with a
// variable, a wildcard or a ":verb" suffix, a body or response_body selector, additional bindings,
// a streaming method or a missing option give an InvalidArgument error.
absl::StatusOr<Route> RouteFor(const google::protobuf::MethodDescriptor* method);

// The routes of every method of `service`, in declaration order (fails like RouteFor).
absl::StatusOr<std::vector<Route>> RoutesFor(const google::protobuf::ServiceDescriptor& service);

// The path of a request target, percent-escapes decoded ('+' stays '+'), the query cut off.
// Accepts the origin form ("/ping?x=1"), the absolute form ("http://host/ping") and "*" (returned
// as "*"); any other text is returned up to its '?', decoded. A '%' not followed by two hex digits
// gives InvalidArgument: the HTTP layer answers that request with its own 400.
absl::StatusOr<std::string> DecodePath(std::string_view target);

// The segments of `path` after its leading '/' (which the caller has checked), split at every
// '/': "/ping/" -> {"ping", ""}, "//ping" -> {"", "ping"}, "/" -> {""}. No cleaning of "." or "..".
std::vector<std::string_view> SplitPath(std::string_view path);

struct DispatchInput {
  std::string_view method;           // the request method, as received
  std::string_view path;             // DecodePath(target)
  std::string_view content_type;     // first "Content-Type" value, "" if absent
  std::string_view method_override;  // first "X-HTTP-Method-Override" value, "" if absent
};

// What to do with a request. If `parse_form` is set, first read the form (query and body, see
// form.h): when that fails, answer code 3 with the form reader's message and ignore the rest.
// Otherwise run `route` when it is set, or else answer `status` (one of the routing failures:
// InvalidArgument "Bad Request", NotFound "Not Found", Unimplemented "Method Not Allowed").
struct Dispatch {
  const Route* route = nullptr;
  absl::Status status;
  bool parse_form = false;
};

// The routing decision for `in` over `routes` (which must outlive the result). The form fallback
// and the method override apply only to method "POST" with Content-Type exactly
// "application/x-www-form-urlencoded"; the override's value, upper-cased, replaces the method.
Dispatch DispatchRequest(const std::vector<Route>& routes, const DispatchInput& in);

}  // namespace stage_wall::gateway::runtime
