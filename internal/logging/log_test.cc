// gRPC's own log messages through the service's logger: one line each, whatever a peer sent.
#include "internal/logging/log.h"

#include <grpc/support/log.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/child.h"

namespace stage_wall::logging {
namespace {

// What `write` puts on standard error, read back from a temporary file.
std::string StandardError(const std::function<void()>& write) {
  FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  if (file == nullptr) return {};
  // The logger writes to descriptor 2 itself, not through stdio, so the redirection has to happen
  // at descriptor level. This duplicate is the way back to the real standard error.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(file), STDERR_FILENO);
  write();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  // Descriptor 2 and the file shared one offset, which the writes left at the end, so reading has
  // to start over from the first byte.
  std::rewind(file);
  // `c` is an int so that a 0xFF byte stays distinct from EOF.
  for (int c; (c = std::fgetc(file)) != EOF;) out.push_back(static_cast<char>(c));
  std::fclose(file);
  return out;
}

TEST(GrpcLogTest, EachMessageIsOneLineThatNoPeerCanBreak) {
  gpr_log_verbosity_init();  // what grpc_init does: error level and above
  RouteGrpcLogs();
  const std::string long_text(5000, 'a');
  struct Case {
    std::string name;
    std::string message;  // as gRPC hands it over
    std::string line;     // the message part of the one line written
  };
  // GrpcLog strips one final line feed, so of two the other remains and forces quoting. The
  // 4096-byte limit counts message bytes before escaping: in the last case the line feed takes
  // one, leaving 4095 letters, and the total is 1 + 5000 = 5001. The control-byte literal is split
  // because a hex escape would otherwise take the "b" as a further digit.
  const std::vector<Case> cases = {
      {"printable text as it is",
       "Error parsing metadata: error=invalid value key=grpc-timeout value=bogus",
       "ERROR: Error parsing metadata: error=invalid value key=grpc-timeout value=bogus"},
      {"quotes, backslashes and letters beyond ASCII as they are",
       R"(UNKNOWN:Failed {path:"C:\x", text:"Ёлка €"})",
       R"(ERROR: UNKNOWN:Failed {path:"C:\x", text:"Ёлка €"})"},
      {"a final line break is the line's own", "Shutdown\n", "ERROR: Shutdown"},
      {"a line feed that would start a forged line",
       "value=1S\n2027/01/01 00:00:00 forged \"line\"",
       R"(ERROR: "value=1S\n2027/01/01 00:00:00 forged \"line\"")"},
      {"control bytes, DEL and a carriage return",
       "a\x01"
       "b\x7f\r",
       R"(ERROR: "a\x01b\x7f\r")"},
      {"ill-formed UTF-8", "bad \xff\xc3", R"(ERROR: "bad \xff\xc3")"},
      {"a Unicode line separator", "one\u2028two", R"(ERROR: "one\u2028two")"},
      {"two final line breaks", "text\n\n", R"(ERROR: "text\n")"},
      {"long printable text cut", long_text,
       "ERROR: " + long_text.substr(0, 4096) + "... (5000 bytes in all)"},
      {"long text with a line feed quoted and cut", "\n" + long_text,
       "ERROR: \"\\n" + long_text.substr(0, 4095) + "\"... (5001 bytes in all)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err = StandardError([&] { gpr_log_message(GPR_ERROR, c.message.c_str()); });
    const std::vector<std::string> lines = support::Lines(err);
    // Ends the test on a mismatch, since lines[0] below needs an element.
    ASSERT_EQ(lines.size(), 1u) << err;
    EXPECT_TRUE(err.ends_with("\n")) << err;
    EXPECT_EQ(support::LogMessage(lines[0]), c.line) << err;
  }
}

}  // namespace
}  // namespace stage_wall::logging
