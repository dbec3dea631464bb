// The server's own parts of a reply: status line, Date, safe header fields, plain-text replies.
#include "internal/http/reply.h"

// Beast 1.74's status.hpp prints to std::ostream without including <ostream>.
#include <ostream>
//
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdio>
#include <ctime>

#include "internal/text/http_token.h"

namespace stage_wall::http {
namespace {

namespace beast = boost::beast;
namespace beast_http = beast::http;

// Copies no characters, so the result lives only as long as what `s` points to.
std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

// "Sun, 06 Nov 1994 08:49:37 GMT", formatted once per second per thread.
std::string_view HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // No current time equals -1, so a thread's first call formats the text. Being per thread, the
  // cache needs no lock.
  thread_local std::time_t cached = -1;
  thread_local char text[32];
  thread_local std::size_t size = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    // The result is 29 characters plus the terminator, which fits the 32 bytes of `text`.
    int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                          tm.tm_hour, tm.tm_min, tm.tm_sec);
    size = n > 0 ? static_cast<std::size_t>(n) : 0;
    cached = now;
  }
  // Points into this thread's buffer, which a later call may overwrite; callers copy it at once.
  return {text, size};
}

std::string_view ReasonPhrase(unsigned status) {
  if (status == 499) return "Client Closed Request";
  std::string_view reason = View(beast_http::obsolete_reason(beast_http::int_to_status(status)));
  // Beast answers a code it does not know with a placeholder in angle brackets, which must not
  // reach the client.
  if (reason.empty() || reason.front() == '<') return "Unknown";
  return reason;
}

}  // namespace

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  if (!text::IsToken(name)) return;
  out.append(name).append(": ");
  // Replaced one for one, so "a\r\nb" goes out as "a", two blanks and "b", still a single field.
  for (char c : value) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
  out.append("\r\n");
}

// Leaves the header open: the caller appends its other fields and then the blank line that ends
// it.
void AppendStatusLine(std::string& out, unsigned status) {
  out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(ReasonPhrase(status));
  out.append("\r\nDate: ").append(HttpDate()).append("\r\n");
}

// With 400 and "missing required Host header" the body is "400 Bad Request: missing required Host
// header", and Content-Length is 45.
std::string PlainReply(unsigned status, std::string_view detail) {
  std::string body = std::to_string(status);
  body.append(" ").append(ReasonPhrase(status));
  if (!detail.empty()) body.append(": ").append(detail);
  std::string out;
  AppendStatusLine(out, status);
  out.append("Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ");
  // The length is taken from the finished body, so line breaks in `detail` cannot upset the
  // framing.
  out.append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  return out;
}

}  // namespace stage_wall::http
