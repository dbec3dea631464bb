// Writing the server's own parts of a reply: the status line with its Date, header fields that
// cannot break the framing, and the plain-text replies to requests that never reach the handler.
#pragma once

#include <string>
#include <string_view>

namespace stage_wall::http {

// Appends "name: value\r\n"; line breaks in a value would end the header early, so they become
// blanks, and a name that is not a token is never written.
void AppendField(std::string& out, std::string_view name, std::string_view value);

// Appends "HTTP/1.1 <status> <reason>\r\n" and the Date field.
void AppendStatusLine(std::string& out, unsigned status);

// A plain-text reply of the server layer itself for requests that never reach the handler.
std::string PlainReply(unsigned status, std::string_view detail = {});

}  // namespace stage_wall::http
