/*
 * Builds a table of literal HTTP routes from protobuf service options and decides which of them a
 * request runs. RoutesFor applies RouteFor to each method of a service and stops at the first one
 * it can't express. At request time the target goes through DecodePath, and its result is the path
 * that DispatchRequest splits and compares with the routes. Escapes are decoded before the split,
 * so "%2F" separates segments just as '/' does.
 */
#include "internal/gateway/runtime/routes.h"

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "google/api/annotations.pb.h"
#include "internal/text/absl_view.h"
#include "internal/text/hex.h"

namespace stage_wall::gateway::runtime {
namespace {

absl::Status Unsupported(const google::protobuf::MethodDescriptor* method, std::string_view why) {
  return absl::InvalidArgumentError(
      absl::StrCat("http rule of ", method->full_name(), ": ", text::Av(why)));
}

bool IsSchemeChar(char c) {
  return absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// The path part of a request target, still encoded.
std::string_view RawPath(std::string_view target) {
  if (target == "*") return target;
  // Cutting the query first keeps a ':' or "//" inside it from being taken for a scheme or an
  // authority.
  std::string_view rest = target.substr(0, target.find('?'));
  if (rest.empty() || rest[0] == '/') return rest;
  // Absolute form: scheme ":" ["//" authority] path.
  size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      absl::ascii_isalpha(static_cast<unsigned char>(rest[0]))) {
    // Every character before the colon must fit a scheme; otherwise the text is kept whole, colon
    // included.
    bool scheme = true;
    for (size_t i = 1; i < colon; ++i) scheme = scheme && IsSchemeChar(rest[i]);
    if (scheme) {
      rest.remove_prefix(colon + 1);
      if (rest.substr(0, 2) == "//") {
        // The search starts after the "//": in "//host/ping" it finds index 6 and leaves "/ping".
        // With no such slash the path is empty, which DispatchRequest answers with "Bad Request".
        size_t slash = rest.find('/', 2);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
      }
    }
  }
  return rest;
}

bool Matches(const Route& route, const std::vector<std::string_view>& segments) {
  // Equal sizes keep the indexing below in range, and make "/ping/" (two segments, the last empty)
  // differ from "/ping".
  if (route.segments.size() != segments.size()) return false;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (route.segments[i] != segments[i]) return false;
  }
  return true;
}

}  // namespace

absl::StatusOr<Route> RouteFor(const google::protobuf::MethodDescriptor* method) {
  if (method->client_streaming() || method->server_streaming()) {
    return Unsupported(method, "streaming methods are not supported");
  }
  if (!method->options().HasExtension(google::api::http)) {
    return Unsupported(method, "the method has no google.api.http option");
  }
  const google::api::HttpRule& rule = method->options().GetExtension(google::api::http);
  if (!rule.body().empty() || !rule.response_body().empty() ||
      rule.additional_bindings_size() > 0) {
    return Unsupported(method, "body, response_body and additional_bindings are not supported");
  }
  Route route;
  route.method = method;
  // A view into the rule's own strings, which the method's descriptor keeps alive; the segments
  // are copied out of it below.
  std::string_view path;
  switch (rule.pattern_case()) {
    case google::api::HttpRule::kGet:
      route.http_method = "GET";
      path = rule.get();
      break;
    case google::api::HttpRule::kPut:
      route.http_method = "PUT";
      path = rule.put();
      break;
    case google::api::HttpRule::kPost:
      route.http_method = "POST";
      path = rule.post();
      break;
    case google::api::HttpRule::kDelete:
      route.http_method = "DELETE";
      path = rule.delete_();
      break;
    case google::api::HttpRule::kPatch:
      route.http_method = "PATCH";
      path = rule.patch();
      break;
    case google::api::HttpRule::kCustom:
      route.http_method = rule.custom().kind();
      path = rule.custom().path();
      if (route.http_method.empty()) return Unsupported(method, "custom rule without a kind");
      break;
    case google::api::HttpRule::PATTERN_NOT_SET:
      return Unsupported(method, "the rule has no pattern");
  }
  // The size check also turns down a bare "/", which would give only an empty segment.
  if (path.size() < 2 || path[0] != '/') {
    return Unsupported(method, absl::StrCat("path \"", text::Av(path), "\" is not a literal path"));
  }
  for (absl::string_view segment : absl::StrSplit(text::Av(path.substr(1)), '/')) {
    // An empty segment comes from a doubled or trailing slash. '%' and '?' are refused because
    // segments are compared with a decoded path that has lost its query.
    if (segment.empty() || segment.find_first_of("{}*:%?#") != std::string_view::npos) {
      return Unsupported(method, absl::StrCat("path \"", text::Av(path),
                                              "\" is not a literal path (only literal segments)"));
    }
    route.segments.emplace_back(segment.data(), segment.size());
  }
  return route;
}

absl::StatusOr<std::vector<Route>> RoutesFor(const google::protobuf::ServiceDescriptor& service) {
  std::vector<Route> routes;
  for (int i = 0; i < service.method_count(); ++i) {
    absl::StatusOr<Route> route = RouteFor(service.method(i));
    if (!route.ok()) return route.status();
    routes.push_back(*std::move(route));
  }
  return routes;
}

absl::StatusOr<std::string> DecodePath(std::string_view target) {
  const std::string_view raw = RawPath(target);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // The bounds checks turn an escape cut short by the end, such as "%4", into -1, so it fails
    // like a wrong digit.
    const int hi = i + 1 < raw.size() ? text::HexDigitValue(raw[i + 1]) : -1;
    const int lo = i + 2 < raw.size() ? text::HexDigitValue(raw[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return absl::InvalidArgumentError(
          absl::StrCat("invalid escape \"", text::Av(raw.substr(i, 3)), "\" in the request path"));
    }
    // For "%2F" this is 2 * 16 + 15 = 47, a '/'. Output is not scanned again, so "%2525" becomes
    // "%25".
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::vector<std::string_view> SplitPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  std::vector<std::string_view> segments;
  for (size_t slash; (slash = path.find('/')) != std::string_view::npos;) {
    segments.push_back(path.substr(0, slash));
    path.remove_prefix(slash + 1);
  }
  // What follows the last slash is added even when empty, so the result has at least one segment.
  segments.push_back(path);
  return segments;
}

Dispatch DispatchRequest(const std::vector<Route>& routes, const DispatchInput& in) {
  if (in.path.empty() || in.path[0] != '/') {
    return {.status = absl::InvalidArgumentError("Bad Request")};
  }
  const auto form_fallback = [&](std::string_view method) {
    return method == "POST" && in.content_type == "application/x-www-form-urlencoded";
  };
  // Declared outside the branch because `method` may view it until the function returns.
  std::string overridden;
  std::string_view method = in.method;
  bool parse_form = false;
  // Tested against the received method; later checks see the replaced one. `parse_form` then stays
  // set even when routing fails, so the form is still read first.
  if (!in.method_override.empty() && form_fallback(method)) {
    parse_form = true;
    overridden = absl::AsciiStrToUpper(text::Av(in.method_override));
    method = overridden;
  }
  const std::vector<std::string_view> segments = SplitPath(in.path);
  // An exact method match anywhere in the table wins before the second pass considers other
  // methods.
  for (const Route& route : routes) {
    if (route.http_method == method && Matches(route, segments)) {
      return {.route = &route, .status = absl::OkStatus(), .parse_form = parse_form};
    }
  }
  for (const Route& route : routes) {
    if (route.http_method == method || !Matches(route, segments)) continue;
    // A form POST to "/ping" with only a GET route runs that route. After an override to "DELETE"
    // the fallback no longer applies, and the answer is "Method Not Allowed".
    if (form_fallback(method) && route.http_method == "GET") {
      return {.route = &route, .status = absl::OkStatus(), .parse_form = true};
    }
    return {.status = absl::UnimplementedError("Method Not Allowed"), .parse_form = parse_form};
  }
  return {.status = absl::NotFoundError("Not Found"), .parse_form = parse_form};
}

}  // namespace stage_wall::gateway::runtime
