// The split of an absolute-form request target into its authority and its origin-form rest.
#include "internal/http/parse.h"

#include "internal/text/case.h"

namespace stage_wall::http {

bool SplitAbsoluteTarget(std::string_view target, std::string_view& host, std::string_view& rest) {
  std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view scheme = target.substr(0, scheme_end);
  if (!text::EqualsIgnoreCase(scheme, "http") && !text::EqualsIgnoreCase(scheme, "https")) {
    return false;
  }
  std::string_view after = target.substr(scheme_end + 3);
  std::size_t path_start = after.find_first_of("/?");
  host = after.substr(0, path_start);
  rest = path_start == std::string_view::npos ? std::string_view("/") : after.substr(path_start);
  return true;
}

}  // namespace stage_wall::http
