#include "internal/gateway/runtime/json.h"

#include "google/protobuf/any.pb.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/duration.pb.h"
#include "google/rpc/status.pb.h"
#include "gtest/gtest.h"
#include "proto/main.pb.h"

namespace stage_wall::gateway::runtime {
namespace {

using gulls::stage_wall::GetDaysRsp;

TEST(AppendJsonStringTest, EscapesOnlyTheListedCharacters) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls as lower-case \\u", std::string("\x00\x01\x1f\x0b", 4),
       R"("\u0000\u0001\u001f\u000b")"},
      {"slash and html characters raw", "/<>&'", R"("/<>&'")"},
      {"DEL raw", "\x7f", "\"\x7f\""},
      {"Cyrillic raw", "Танец", "\"Танец\""},
      {"U+2028 and U+2029 raw", "a\u2028b\u2029", "\"a\u2028b\u2029\""},
      {"four-byte sequence raw", "\U0001F483", "\"\U0001F483\""},
      {"empty", "", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_TRUE(AppendJsonString(c.in, &out));
    EXPECT_EQ(out, c.want);
  }
}

TEST(AppendJsonStringTest, ReportsInvalidUtf8) {
  const std::string bad[] = {"\xff",        "a\xd0", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                             "\xe0\x80\xaf"};
  for (const std::string& s : bad) {
    SCOPED_TRACE(s);
    std::string out;
    EXPECT_FALSE(AppendJsonString(s, &out));
  }
}

TEST(MarshalTest, EmptyMessages) {
  EXPECT_EQ(Marshal(gulls::stage_wall::PingRsp()).value(), "{}");
  EXPECT_EQ(Marshal(GetDaysRsp()).value(), R"({"days":[]})");
}

TEST(MarshalTest, ScheduleWritesEveryMemberInDeclarationOrder) {
  GetDaysRsp rsp;
  auto* day = rsp.add_days();
  day->set_date("2025-03-08 00:00:00 +0300 MSK");
  auto* p = day->add_performances();
  p->set_time_collection("10:00");
  p->set_time_start("11:00");
  p->set_place("ДК \"Мир\"");
  p->set_name("Концерт\nвечер");
  p->add_numbers()->set_name("Калинка");
  p->add_numbers()->set_name("");
  p->set_costumes("красные");
  day->add_performances();  // all texts empty, no numbers
  rsp.add_days();           // no date, no performances
  EXPECT_EQ(Marshal(rsp).value(),
            R"({"days":[{"date":"2025-03-08 00:00:00 +0300 MSK","performances":[)"
            R"({"timeCollection":"10:00","timeStart":"11:00","place":"ДК \"Мир\"",)"
            R"("name":"Концерт\nвечер","numbers":[{"name":"Калинка"},{"name":""}],)"
            R"("costumes":"красные"},)"
            R"({"timeCollection":"","timeStart":"","place":"","name":"","numbers":[],)"
            R"("costumes":""}]},{"date":"","performances":[]}]})");
  std::string generic;
  ASSERT_TRUE(MarshalByReflectionTo(rsp, &generic).ok());
  EXPECT_EQ(generic, Marshal(rsp).value());
}

TEST(MarshalTest, ScheduleWithBadUtf8Fails) {
  GetDaysRsp rsp;
  rsp.add_days()->add_performances()->add_numbers()->set_name("\xd0");
  EXPECT_EQ(Marshal(rsp).status(),
            absl::InvalidArgumentError(
                "field gulls.stage_wall.Number.name holds a string that is not valid UTF-8"));
  std::string generic;
  EXPECT_EQ(MarshalByReflectionTo(rsp, &generic), Marshal(rsp).status());
}

TEST(MarshalTest, StatusBody) {
  google::rpc::Status st;
  st.set_code(5);
  st.set_message("Not Found");
  EXPECT_EQ(Marshal(st).value(), R"({"code":5,"message":"Not Found","details":[]})");
  st.set_code(13);
  st.set_message("story file data/schedule.json not found: 100%");
  EXPECT_EQ(
      Marshal(st).value(),
      R"({"code":13,"message":"story file data/schedule.json not found: 100%","details":[]})");
}

TEST(MarshalTest, FailsOnWhatItCannotRender) {
  google::rpc::Status st;
  st.set_message("\xff");
  EXPECT_EQ(Marshal(st).status().code(), absl::StatusCode::kInvalidArgument);

  google::rpc::Status with_detail;
  with_detail.add_details()->set_type_url("type.googleapis.com/x");
  EXPECT_EQ(Marshal(with_detail).status().code(), absl::StatusCode::kInvalidArgument);

  EXPECT_EQ(Marshal(google::protobuf::Duration()).status().code(),
            absl::StatusCode::kInvalidArgument);
}

TEST(MarshalTest, OtherScalarKinds) {
  // FieldDescriptorProto is proto2: unset scalars with presence are left out, an unset message
  // is null.
  google::protobuf::FieldDescriptorProto f;
  f.set_name("x");
  f.set_number(-7);
  f.set_type(google::protobuf::FieldDescriptorProto::TYPE_INT64);
  f.set_proto3_optional(true);
  EXPECT_EQ(Marshal(f).value(),
            R"({"name":"x","number":-7,"type":"TYPE_INT64","options":null,"proto3Optional":true})");
}

TEST(MarshalToTest, AppendsToExistingText) {
  std::string out = "x";
  ASSERT_TRUE(MarshalTo(gulls::stage_wall::PingRsp(), &out).ok());
  EXPECT_EQ(out, "x{}");
}

}  // namespace
}  // namespace stage_wall::gateway::runtime
