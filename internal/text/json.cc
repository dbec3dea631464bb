#include "internal/text/json.h"

namespace stage_wall::text {

namespace json_internal {

void AppendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof(u));
    }
  }
}

}  // namespace json_internal

bool AppendJsonString(std::string& out, std::string_view s, JsonPolicy policy) {
  return policy == JsonPolicy::kFile ? json_internal::Append<JsonPolicy::kFile, true>(out, s)
                                     : json_internal::Append<JsonPolicy::kGateway, true>(out, s);
}

}  // namespace stage_wall::text
