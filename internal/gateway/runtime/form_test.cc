/*
 * Runs one table of inputs, each with its exact error text or none, through the form checker. One
 * test passes each input whole to ValidateForm; the other feeds it in three pieces and expects the
 * same status, which covers the state carried between Feed calls. A new row reaches both.
 */
#include "internal/gateway/runtime/form.h"

#include "gtest/gtest.h"

namespace stage_wall::gateway::runtime {
namespace {

struct Case {
  // Read as a C string, so a row cannot hold a NUL byte: the data would end there.
  const char* data;
  const char* error;  // nullptr: valid
};

const Case kCases[] = {
    {"", nullptr},
    {"a=1&b=2", nullptr},
    {"a=%41+b&&=&c", nullptr},
    {"a=%d0%A2", nullptr},
    {"a=b=c", nullptr},
    {"a=%zz", R"(bad escape "%zz" in form data)"},
    {"a=%4", R"(bad escape "%4" in form data)"},
    {"a=%", R"(bad escape "%" in form data)"},
    {"%=1", R"(bad escape "%" in form data)"},
    {"a=b%=c", R"(bad escape "%=c" in form data)"},
    {"a=%4&b=1", R"(bad escape "%4" in form data)"},
    {"ok=1&a=%g1&b=%zz", R"(bad escape "%g1" in form data)"},
    {"a=1;b=2", "';' in form data: pairs are separated by '&'"},
    {"a=%zz;", "';' in form data: pairs are separated by '&'"},
    {"a=%zz&b=;", R"(bad escape "%zz" in form data)"},
    {"a=%\xff\x01", R"(bad escape "%\xff\x01" in form data)"},
};

TEST(FormReaderTest, WholeText) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.data);
    absl::Status s = ValidateForm(c.data);
    if (c.error == nullptr) {
      EXPECT_TRUE(s.ok()) << s;
    } else {
      EXPECT_EQ(s, absl::InvalidArgumentError(c.error));
    }
  }
}

TEST(FormReaderTest, SameVerdictForEverySplitIntoChunks) {
  for (const Case& c : kCases) {
    const std::string_view data = c.data;
    // Equal cuts, or cuts at either end, give empty pieces, which must not change the verdict. The
    // 3-byte row "a=%" is split 10 ways.
    for (size_t cut1 = 0; cut1 <= data.size(); ++cut1) {
      for (size_t cut2 = cut1; cut2 <= data.size(); ++cut2) {
        SCOPED_TRACE(testing::Message() << c.data << " cut at " << cut1 << "," << cut2);
        FormReader r;
        r.Feed(data.substr(0, cut1));
        r.Feed(data.substr(cut1, cut2 - cut1));
        r.Feed(data.substr(cut2));
        EXPECT_EQ(r.Finish(), ValidateForm(data));
      }
    }
  }
}

}  // namespace
}  // namespace stage_wall::gateway::runtime
