// HTML escaping for text content and quoted attribute values: the five markup characters as
// references, every other byte as it is.
//
//   out.append("<p>"); text::AppendHtmlEscaped(out, cell); out.append("</p>");
#pragma once

#include <string>
#include <string_view>

namespace stage_wall::text {

void AppendHtmlEscaped(std::string& out, std::string_view s);
std::string HtmlEscaped(std::string_view s);

}  // namespace stage_wall::text
