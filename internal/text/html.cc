/*
 * Escapes in one pass over the input bytes, so the '&' of a reference just written is not escaped
 * again.
 */
#include "internal/text/html.h"

namespace stage_wall::text {

void AppendHtmlEscaped(std::string& out, std::string_view s) {
  for (const char c : s) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&quot;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
}

std::string HtmlEscaped(std::string_view s) {
  std::string out;
  // A lower bound: escapes lengthen the text, so `out` may still grow.
  out.reserve(s.size());
  AppendHtmlEscaped(out, s);
  return out;
}

}  // namespace stage_wall::text
