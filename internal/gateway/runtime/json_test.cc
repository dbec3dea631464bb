/*
 * Checks the gateway's JSON: string escaping and the reflection writer against literal text, and
 * the transcoder, which works from wire bytes, mostly against the reflection writer. Messages
 * built through setters go through ExpectTranscodesLikeReflection, which compares statuses and, on
 * success, texts. Byte sequences that serializers do not write are composed from Tag, Varint and
 * the field helpers, and there the protobuf parser is the judge: what it accepts must transcode to
 * the rendering of the parsed message, and what it refuses must fail with the expected status
 * code.
 */
#include "internal/gateway/runtime/json.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "google/protobuf/any.pb.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/duration.pb.h"
#include "google/rpc/status.pb.h"
#include "gtest/gtest.h"
#include "internal/gateway/runtime/testdata/kinds.pb.h"
#include "internal/gateway/runtime/testdata/legacy.pb.h"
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
  // In order: a byte that UTF-8 never uses, a lead byte without its continuation, '/' in two bytes
  // instead of one, the surrogate U+D800, U+110000 just past the last code point, and '/' in three
  // bytes.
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
  // A list is written even with nothing in it, while a message type without fields gives bare
  // braces.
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
  // The wire form leaves out empty proto3 texts and lists, so the transcoder has to supply those
  // members from the descriptor to arrive at the same text.
  EXPECT_EQ(Transcode(*GetDaysRsp::descriptor(), rsp.SerializeAsString()).value(),
            Marshal(rsp).value());
}

TEST(MarshalTest, ScheduleWithBadUtf8Fails) {
  GetDaysRsp rsp;
  // 0xd0 opens a two-byte sequence that never continues. It sits three messages down, yet the
  // error names just the field that holds it, not the path to it.
  rsp.add_days()->add_performances()->add_numbers()->set_name("\xd0");
  EXPECT_EQ(Marshal(rsp).status(),
            absl::InvalidArgumentError(
                "field gulls.stage_wall.Number.name holds a string that is not valid UTF-8"));
  EXPECT_EQ(Transcode(*GetDaysRsp::descriptor(), rsp.SerializeAsString()).status(),
            Marshal(rsp).status());
}

TEST(MarshalTest, StatusBody) {
  google::rpc::Status st;
  st.set_code(5);
  st.set_message("Not Found");
  // details is a list of Any, a type the writer refuses, but an empty list never gets as far as an
  // element, so ordinary statuses render.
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
  // One element is enough to reach the refusal of Any, whatever the element holds.
  with_detail.add_details()->set_type_url("type.googleapis.com/x");
  EXPECT_EQ(Marshal(with_detail).status().code(), absl::StatusCode::kInvalidArgument);

  // The type itself is refused, so a Duration with nothing set fails where an empty ordinary
  // message gives {}.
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

TEST(MarshalByReflectionToTest, AppendsToExistingText) {
  std::string out = "x";
  ASSERT_TRUE(MarshalByReflectionTo(gulls::stage_wall::PingRsp(), &out).ok());
  EXPECT_EQ(out, "x{}");
}

using google::protobuf::Descriptor;
using google::protobuf::Message;
// The test schemas' package, not GoogleTest's namespace.
namespace schemas = ::stage_wall::gateway::runtime::testing;
using schemas::Kinds;
using schemas::Legacy;
using schemas::Lists;
using schemas::Scalars;

// Wire encoding by hand, for the oddities that serializers never write.
std::string Varint(uint64_t v) {
  std::string out;
  // Seven bits go into each byte, lowest first, with the high bit set on all but the last. The
  // cast keeps the low byte of v | 0x80: 300 gives 0xac, then 300 >> 7 = 2 gives 0x02. Zero skips
  // the loop and is the single byte 0x00; the largest value takes ten bytes.
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
// Wire types are 0 varint, 1 eight bytes, 2 length-prefixed, 3 and 4 start and end of a group, 5
// four bytes. Tag(14, 2) is 14 * 8 + 2 = 114, the byte 0x72; from number 16 on a tag takes two
// bytes. Nothing is checked, and the failure rows use that to write field number 0 and wire types
// 6 and 7.
std::string Tag(int number, int wire_type) {
  return Varint((static_cast<uint64_t>(number) << 3) | static_cast<uint64_t>(wire_type));
}
std::string VarintField(int number, uint64_t v) { return Tag(number, 0) + Varint(v); }
// Serves texts, bytes, packed lists and nested messages alike, since on the wire they differ in
// nothing but the payload. A payload that contains a NUL must come as a std::string with a length,
// as a literal would be cut there.
std::string LenField(int number, std::string_view payload) {
  return Tag(number, 2) + Varint(payload.size()) + std::string(payload);
}
// Writes the low `width` bytes of v, lowest first. The width has to suit the wire type, 4 for 5
// and 8 for 1: Fixed(3, 5, 3, 4) is 1d 03 00 00 00. More than 8 would shift by the full width of
// v, which C++ leaves undefined.
std::string Fixed(int number, int wire_type, uint64_t v, int width) {
  std::string out = Tag(number, wire_type);
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

// Renders `m` through its wire form and by reflection; both must give the same text or error.
void ExpectTranscodesLikeReflection(const Message& m) {
  std::string want;
  const absl::Status want_status = MarshalByReflectionTo(m, &want);
  std::string got;
  // The partial form of serializing does not insist on proto2 required fields, and neither does
  // the reflection writer.
  const absl::Status got_status =
      TranscodeTo(*m.GetDescriptor(), m.SerializePartialAsString(), &got);
  EXPECT_EQ(got_status, want_status);
  // After an error the strings may hold a half-written rendering, about which the two writers need
  // not agree.
  if (want_status.ok()) {
    EXPECT_EQ(got, want);
  }
}

// The generated factory knows the types compiled into the program and gives null for others, so a
// type from a pool built at run time cannot be passed here. The caller owns the new message.
std::unique_ptr<Message> NewMessage(const Descriptor& d) {
  return std::unique_ptr<Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(&d)->New());
}

// Moves a message of a concrete type to the heap behind the base pointer, so that rows of
// different types can share one table.
template <class M>
std::unique_ptr<Message> Own(M m) {
  return std::make_unique<M>(std::move(m));
}

TEST(TranscodeTest, MatchesTheReflectionRenderer) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Message>()> make;
  };
  const Case cases[] = {
      {"empty ping", [] { return Own(gulls::stage_wall::PingRsp()); }},
      {"empty schedule", [] { return Own(GetDaysRsp()); }},
      {"schedule with empty texts, lists, escapes and Cyrillic",
       [] {
         GetDaysRsp rsp;
         auto* day = rsp.add_days();
         day->set_date("2025-03-08 00:00:00 +0300 MSK");
         auto* p = day->add_performances();
         p->set_time_start("11:00");
         p->set_place("ДК \"Мир\"\\/<>&\u2028");
         p->set_name("Концерт\nвечер\x01\x1f\x7f");
         p->add_numbers()->set_name("Калинка \U0001F483");
         // An element without fields has an empty payload on the wire but still counts as
         // {"name":""} in the list.
         p->add_numbers();
         p->set_costumes("красные");
         day->add_performances();
         rsp.add_days();
         rsp.add_days()->set_date("2025-03-09 00:00:00 +0300 MSK");
         return Own(rsp);
       }},
      {"status",
       [] {
         google::rpc::Status st;
         st.set_code(13);
         st.set_message("story file data/schedule.json not found: 100%");
         return Own(st);
       }},
      {"status with a detail fails",
       [] {
         google::rpc::Status st;
         st.set_code(3);
         // Both writers must refuse the Any element, and with the same message, since whole
         // statuses are compared.
         st.add_details()->set_type_url("type.googleapis.com/x");
         return Own(st);
       }},
      {"scalars all zero", [] { return Own(Scalars()); }},
      {"scalars at their extremes",
       [] {
         Scalars s;
         s.set_i32(std::numeric_limits<int32_t>::min());
         s.set_i64(std::numeric_limits<int64_t>::min());
         s.set_u32(std::numeric_limits<uint32_t>::max());
         s.set_u64(std::numeric_limits<uint64_t>::max());
         s.set_s32(-1);
         s.set_s64(std::numeric_limits<int64_t>::min());
         s.set_f32(std::numeric_limits<uint32_t>::max());
         s.set_f64(std::numeric_limits<uint64_t>::max());
         s.set_sf32(-2);
         s.set_sf64(std::numeric_limits<int64_t>::max());
         // Minus zero differs from the default in its sign, and to_chars writes it as -0; both
         // renderings have to keep that.
         s.set_fl(-0.0f);
         s.set_db(0.1);
         s.set_flag(true);
         s.set_text("\"quoted\"\t");
         // The length keeps the leading NUL. The three bytes come out as AP/+ in base64, which
         // shows that the standard alphabet with '/' and '+' is used, not the URL-safe one.
         s.set_raw(std::string("\x00\xff\xfe", 3));
         s.set_colour(schemas::GREEN);
         return Own(s);
       }},
      {"non-finite and tiny floats",
       [] {
         // JSON has no numbers for NaN and the infinities, so they are written as quoted words.
         // The rest take the shortest digits that read back in their own type: the smallest float
         // is 1e-45, but widened to double first it would print many more digits.
         Lists l;
         l.add_fl(std::nanf(""));
         l.add_fl(std::numeric_limits<float>::denorm_min());
         l.add_fl(3.4e38f);
         l.add_db(-std::numeric_limits<double>::infinity());
         l.add_db(std::numeric_limits<double>::infinity());
         l.add_db(5e-324);
         return Own(l);
       }},
      {"open enum values without a name",
       [] {
         Lists l;
         l.add_colours(schemas::RED);
         l.add_colours(static_cast<schemas::Colour>(77));
         // A negative enum value is sign-extended to 64 bits on the wire and takes ten bytes; it
         // has to come back as -3, not as a large positive number.
         l.add_colours(static_cast<schemas::Colour>(-3));
         Kinds k;
         *k.mutable_lists() = l;
         k.mutable_scalars()->set_colour(static_cast<schemas::Colour>(99));
         return Own(k);
       }},
      {"every kind of list",
       [] {
         Lists l;
         for (int v : {0, -1, 300}) l.add_i32(v);
         for (int64_t v : {int64_t{-5}, int64_t{1} << 40}) l.add_s64(v);
         l.add_f32(7);
         l.add_sf64(-9);
         l.add_flags(true);
         l.add_flags(false);
         // ~0 is 18446744073709551615, beyond the signed range, so it must be handled as unsigned
         // all the way to its quoted text.
         for (uint64_t v : {uint64_t{1}, ~uint64_t{0}}) l.add_unpacked(v);
         l.add_texts("a");
         l.add_texts("");
         l.add_raws("\x01\x02\x03");
         l.add_items()->set_i32(4);
         l.add_items();
         return Own(l);
       }},
      {"optional fields set to zero",
       [] {
         Kinds k;
         // An optional field set to zero is present, so it goes onto the wire and into the JSON,
         // unlike one that was never set.
         k.set_maybe(0);
         // Asking for the mutable message marks it present with nothing in it, which makes it an
         // object rather than an absent member.
         k.mutable_maybe_message();
         return Own(k);
       }},
      {"oneof text",
       [] {
         Kinds k;
         // Choosing a oneof member counts even with an empty value: the member is written as "",
         // while its unset siblings are left out.
         k.set_choice_text("");
         return Own(k);
       }},
      {"oneof message",
       [] {
         Kinds k;
         k.mutable_choice_message()->mutable_lists()->add_i32(1);
         return Own(k);
       }},
      {"oneof enum at zero",
       [] {
         Kinds k;
         k.set_choice_colour(schemas::COLOUR_UNSET);
         return Own(k);
       }},
      {"nested messages",
       [] {
         Kinds k;
         k.set_first_declared("top");
         k.mutable_child()->mutable_child()->set_first_declared("deep");
         k.add_children()->add_children()->mutable_scalars()->set_i32(1);
         k.add_children();
         return Own(k);
       }},
      {"map fails",
       [] {
         Kinds k;
         // The call makes the message present; unset, it would be written as null and its map
         // field never looked at. The map can stay empty, as it is refused by kind and not by
         // content.
         k.mutable_with_map();
         return Own(k);
       }},
      {"bad UTF-8 in a nested text fails",
       [] {
         Kinds k;
         k.mutable_child()->mutable_lists()->add_texts("ok");
         // The valid text before it gets the writers into the list, so the failure has to come out
         // of a later element two messages down.
         k.mutable_child()->mutable_lists()->add_texts("\xd0");
         return Own(k);
       }},
      {"bytes need not be UTF-8",
       [] {
         Scalars s;
         // Bytes are never checked as text: 0xd0 becomes 0A== in base64.
         s.set_raw("\xd0");
         return Own(s);
       }},
      {"proto2 fields not set", [] { return Own(Legacy()); }},
      {"proto2 fields set",
       [] {
         Legacy l;
         // Proto2 tracks presence for scalars, so this zero and the empty texts below are written,
         // whereas the row above leaves them out.
         l.set_number(0);
         l.set_text("");
         l.set_size(schemas::LARGE);
         l.add_sizes(schemas::SMALL);
         l.add_packed_sizes(schemas::LARGE);
         l.add_packed_sizes(schemas::SMALL);
         l.mutable_part()->set_a(-1);
         l.mutable_part()->add_b("b");
         l.add_item()->set_c(3);
         l.add_item();
         l.mutable_next()->set_pick_text("t");
         l.set_pick_size(schemas::SMALL);
         l.set_blob("");
         return Own(l);
       }},
      {"proto2 text with bad UTF-8 fails",
       [] {
         Legacy l;
         // Parsing lets a proto2 string through unchecked, so here the rendering itself has to
         // notice the bad byte.
         l.mutable_next()->set_text("\xff");
         return Own(l);
       }},
      {"members declared out of number order",
       [] {
         // Serializers write by field number, the JSON follows the declaration, and
         // descriptor.proto has the two apart: extendee (2) is declared after number (3) and type
         // (5), and options (8) after json_name (10). Members copied in wire order would come out
         // wrong.
         google::protobuf::FieldDescriptorProto f;
         f.set_name("x");
         f.set_number(-7);
         f.set_type(google::protobuf::FieldDescriptorProto::TYPE_INT64);
         f.set_json_name("X");
         f.mutable_options()->set_packed(true);
         f.set_proto3_optional(true);
         f.set_extendee("e");
         return Own(f);
       }},
      {"a type with a JSON form of its own fails",
       [] { return Own(google::protobuf::Duration()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The message is built inside the row's trace and lives until the end of this statement.
    ExpectTranscodesLikeReflection(*c.make());
  }
}

TEST(TranscodeTest, ReadsTheWireAsParsingDoes) {
  struct Case {
    const char* name;
    const Descriptor* type;
    std::string wire;
  };
  // Performance rows check that wire order does not show. Field 5, then 4, then 5 again must give
  // one array with both elements, placed where the field is declared.
  const Descriptor* perf = gulls::stage_wall::Performance::descriptor();
  // Kinds rows check merging. Two records of field 1 make one object, the later text "b" replacing
  // "a" and the other parts kept. In the oneof, field 5 wipes the first field 6, so its "a" must
  // not return, while the two records of field 6 after that merge with each other.
  const Descriptor* kinds = Kinds::descriptor();
  // Scalars rows check skipping and number decoding. 0x88 0x00 is the tag 8 spelled in two bytes
  // and as good as 0x08. In a 32-bit field 2^32 + 7 reads as 7. Nine varint bytes carry 63 bits,
  // so the tenth adds one and its other bits are dropped. Field 1 inside the unknown group 96 must
  // not be taken for the message's own.
  const Descriptor* scalars = Scalars::descriptor();
  // The Lists row mixes both encodings of a repeated number: field 1 comes as packed 1, 2, then a
  // single 3, then packed 4, and must read 1, 2, 3, 4. The empty packed record adds no element.
  const Descriptor* lists = Lists::descriptor();
  // Legacy rows rely on closed enums, where the parser sets an unnamed number aside as unknown.
  // Field 3 gets 2, then 5, and stays 2; field 4 keeps 1, 2, 2 and loses the 9; the 9 in field 12
  // does not displace the text before it. Groups merge like messages, so both records of field 6
  // form one object.
  const Descriptor* legacy = Legacy::descriptor();
  const Case cases[] = {
      {"nothing on the wire", kinds, ""},
      {"fields out of declaration order", perf,
       LenField(6, "c") + LenField(4, "n") + LenField(1, "t")},
      {"a text seen twice keeps the last", perf, LenField(4, "first") + LenField(4, "second")},
      {"a number seen twice keeps the last", scalars, VarintField(1, 5) + VarintField(1, 6)},
      {"a message seen twice merges its parts", kinds,
       LenField(1, VarintField(1, 1) + LenField(14, "a")) + LenField(9, "x") +
           LenField(1, LenField(14, "b") + VarintField(13, 1))},
      {"lists grow across other fields", perf,
       LenField(5, LenField(1, "a")) + LenField(4, "n") + LenField(5, LenField(1, "b"))},
      {"repeated numbers packed and one by one", lists,
       LenField(1, Varint(1) + Varint(2)) + VarintField(1, 3) + LenField(1, Varint(4)) +
           LenField(9, Varint(7) + Varint(8)) + VarintField(9, 9) +
           LenField(3, std::string("\x01\0\0\0\x02\0\0\0", 8)) + Fixed(3, 5, 3, 4) +
           LenField(7, "")},
      {"unknown fields of every wire type are skipped", scalars,
       VarintField(99, 1) + Fixed(98, 1, 2, 8) + LenField(97, "zz") + Tag(96, 3) +
           VarintField(1, 3) + Tag(95, 3) + Tag(95, 4) + Tag(96, 4) + Fixed(94, 5, 4, 4) +
           VarintField(1, 42)},
      {"known fields of another wire type are skipped", scalars,
       VarintField(14, 1) + LenField(1, Varint(5)) + Fixed(11, 1, 0, 8) + LenField(16, "")},
      {"a oneof keeps the member seen last", kinds, LenField(5, "text") + VarintField(7, 2)},
      {"a oneof message starts afresh after another member", kinds,
       LenField(6, LenField(9, "a")) + LenField(5, "x") + LenField(6, VarintField(3, 2)) +
           LenField(6, LenField(2, VarintField(1, 5)))},
      {"closed enum values without a name are skipped", legacy,
       VarintField(3, 2) + VarintField(3, 5) + VarintField(4, 1) + VarintField(4, 9) +
           VarintField(4, 2) + LenField(5, Varint(9) + Varint(1)) + LenField(4, Varint(2)) +
           LenField(13, "t") + VarintField(12, 9)},
      {"groups and a group seen twice", legacy,
       Tag(6, 3) + VarintField(7, 1) + LenField(8, "a") + Tag(6, 4) + Tag(9, 3) +
           VarintField(10, 5) + Tag(9, 4) + Tag(6, 3) + LenField(8, "b") + Tag(99, 3) + Tag(99, 4) +
           Tag(6, 4)},
      {"overlong encodings", scalars,
       std::string("\x88\x00", 2) + std::string("\x81\x80\x80\x00", 4) + Tag(14, 2) +
           std::string("\x81\x00", 2) + "z"},
      {"numbers cut to their width", scalars,
       VarintField(1, ~uint64_t{0}) + VarintField(3, (uint64_t{1} << 32) | 7) +
           VarintField(5, ~uint64_t{0}) + VarintField(13, 256) +
           VarintField(16, uint64_t{1} << 33)},
      {"an overwritten proto2 text need not be UTF-8", legacy,
       LenField(2, "\xff") + LenField(2, "ok")},
      {"a ten-byte varint with bits beyond 64", scalars,
       Tag(2, 0) + std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Message> parsed = NewMessage(*c.type);
    // Guards the row itself: the bytes have to be ones the parser takes, as the parsed message
    // provides the expected text.
    ASSERT_TRUE(parsed->ParsePartialFromString(c.wire));
    std::string want;
    ASSERT_TRUE(MarshalByReflectionTo(*parsed, &want).ok());
    absl::StatusOr<std::string> got = Transcode(*c.type, c.wire);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, want);
  }
}

// `levels` Kinds nested in one another through `child`.
std::string Nested(int levels) {
  // Built from the inside out: Nested(0) is empty, Nested(1) is 42 00 and Nested(2) is 42 02 42
  // 00. The message that holds them all is not counted in `levels`.
  std::string wire;
  for (int i = 0; i < levels; ++i) wire = LenField(8, wire);
  return wire;
}

TEST(TranscodeTest, FailsOnBytesThatDoNotParse) {
  struct Case {
    const char* name;
    const Descriptor* type;
    std::string wire;
  };
  // Scalars rows break single records. Tags and lengths may take up to five bytes and varints up
  // to ten, so the six-byte and eleven-byte forms fail although their values would fit. Unknown
  // fields must be well formed too, even though nothing of them is written.
  const Descriptor* scalars = Scalars::descriptor();
  // A packed list of fixed-width numbers must divide evenly: 3 bytes are no multiple of 4, and 12
  // are no multiple of 8.
  const Descriptor* lists = Lists::descriptor();
  // Kinds rows put the damage inside a nested payload whose own length is right, including the
  // second element of a list and the second part of a merged message, where the first one is
  // sound.
  const Descriptor* kinds = Kinds::descriptor();
  // A group ends with an end tag of its own number; the end of the data or the end tag of field 9
  // does not close field 6.
  const Descriptor* legacy = Legacy::descriptor();
  const Case cases[] = {
      {"truncated tag", scalars, "\x80"},
      {"tag of six bytes", scalars, std::string("\x88\x80\x80\x80\x80\x00", 6) + Varint(1)},
      {"truncated varint", scalars, Tag(1, 0) + "\x80"},
      {"varint of eleven bytes", scalars, Tag(1, 0) + std::string(10, '\xff') + '\x01'},
      {"truncated fixed64", scalars, Tag(8, 1) + "1234"},
      {"truncated fixed32 of an unknown field", scalars, Tag(90, 5) + "12"},
      {"length beyond the end", scalars, Tag(14, 2) + Varint(5) + "ab"},
      {"length of six bytes", scalars,
       Tag(14, 2) + std::string("\x81\x80\x80\x80\x80\x00", 6) + "a"},
      {"wire type 6", scalars, Tag(1, 6) + Varint(0)},
      {"wire type 7", scalars, Tag(50, 7)},
      {"field number 0", scalars, Tag(0, 0) + Varint(1)},
      {"field number 0 of another wire type", scalars, Tag(0, 2) + Varint(0)},
      {"end of group at the top", scalars, Tag(1, 4)},
      {"unterminated group", legacy, Tag(6, 3) + VarintField(7, 1)},
      {"end tag of another group", legacy, Tag(6, 3) + Tag(9, 4)},
      {"unterminated unknown group", scalars, Tag(96, 3) + VarintField(1, 1)},
      {"packed fixed32 of three bytes", lists, LenField(3, "abc")},
      {"packed doubles of twelve bytes", lists, LenField(6, std::string(12, '\0'))},
      {"truncated packed varint", lists, LenField(1, "\x80")},
      {"malformed nested message", kinds, LenField(1, Tag(1, 0))},
      {"malformed element of a list", kinds, LenField(10, LenField(9, "")) + LenField(10, "\x80")},
      {"malformed merged part", kinds, LenField(8, "") + LenField(8, Tag(3, 7))},
      {"nested too deeply", kinds, Nested(101)},
      // Bytes that do not parse win over a text that is not UTF-8 before them.
      {"bad text, then a truncated tag", gulls::stage_wall::Performance::descriptor(),
       LenField(4, "\xd0") + "\x80"},
      {"bad text in a nested message, then a truncated tag",
       gulls::stage_wall::Performance::descriptor(), LenField(5, LenField(1, "\xff")) + "\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(NewMessage(*c.type)->ParsePartialFromString(c.wire));
    // Data loss stands for bytes that are not a message; text that is not UTF-8 gives an invalid
    // argument instead.
    EXPECT_EQ(Transcode(*c.type, c.wire).status().code(), absl::StatusCode::kDataLoss);
  }
}

TEST(TranscodeTest, FailsWhereParsingRefusesAValueThatIsNotWritten) {
  struct Case {
    const char* name;
    const Descriptor* type;
    std::string wire;
    absl::StatusCode code;
  };
  const Descriptor* perf = gulls::stage_wall::Performance::descriptor();
  const Descriptor* kinds = Kinds::descriptor();
  // None of these faulty values would appear in the JSON, since a later field replaces or clears
  // them. The parser checks them as it reads, so the transcoder must not pass over them. Proto3
  // text differs here from proto2, where an overwritten bad text is accepted.
  const Case cases[] = {
      {"overwritten proto3 text that is not UTF-8", perf, LenField(4, "\xd0") + LenField(4, "ok"),
       absl::StatusCode::kInvalidArgument},
      {"text of a oneof member cleared by a later one", kinds,
       LenField(5, "\xff") + VarintField(7, 1), absl::StatusCode::kInvalidArgument},
      {"text inside a cleared oneof message", kinds,
       LenField(6, LenField(1, LenField(14, "\xff"))) + LenField(5, "x"),
       absl::StatusCode::kInvalidArgument},
      {"malformed cleared oneof message", kinds, LenField(6, "\x80") + LenField(5, "x"),
       absl::StatusCode::kDataLoss},
      {"malformed packed list inside a cleared oneof message", kinds,
       LenField(6, LenField(2, LenField(1, "\x80"))) + VarintField(7, 1),
       absl::StatusCode::kDataLoss},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The parser answers false for bad text and for broken bytes alike, so it cannot tell which
    // code is due; the row states it.
    EXPECT_FALSE(NewMessage(*c.type)->ParsePartialFromString(c.wire));
    EXPECT_EQ(Transcode(*c.type, c.wire).status().code(), c.code);
  }
}

TEST(TranscodeTest, NestsAsDeeplyAsParsingAllows) {
  // 100 is the parser's default nesting limit. Together with the failing row of 101 levels this
  // pins the boundary from both sides.
  const std::string wire = Nested(100);
  Kinds parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire));
  EXPECT_EQ(Transcode(*Kinds::descriptor(), wire).value(), Marshal(parsed).value());
}

TEST(TranscodeToTest, AppendsToExistingText) {
  std::string out = "x";
  // No bytes at all are a valid message with nothing set, so this must succeed.
  ASSERT_TRUE(TranscodeTo(*gulls::stage_wall::PingRsp::descriptor(), "", &out).ok());
  EXPECT_EQ(out, "x{}");
}

// Types of a pool built at run time die with it, and the next pool's type of the same name may
// take the same address: each is rendered by its own fields.
TEST(TranscodeTest, TypesOfPoolsBuiltAtRunTimeEachByTheirOwnFields) {
  struct Case {
    const char* field;
    google::protobuf::FieldDescriptorProto::Type type;
    std::string wire;  // field 1
    std::string want;
  };
  // The first byte is the tag of field 1: 0x0a is 1 * 8 + 2 for the text, 0x08 is 1 * 8 + 0 for
  // the varints. The member name differs from row to row, so a rendering by another row's type
  // would show.
  const Case cases[] = {
      {"title", google::protobuf::FieldDescriptorProto::TYPE_STRING, std::string("\x0a\x02hi", 4),
       R"({"title":"hi"})"},
      {"count", google::protobuf::FieldDescriptorProto::TYPE_INT32, std::string("\x08\x07", 2),
       R"({"count":7})"},
      {"on", google::protobuf::FieldDescriptorProto::TYPE_BOOL, std::string("\x08\x01", 2),
       R"({"on":true})"},
  };
  // The second round meets each type name again after the earlier pools are gone, the first row's
  // too, which in round one has nothing before it.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      google::protobuf::FileDescriptorProto file;
      file.set_name("built.proto");
      file.set_package("built");
      file.set_syntax("proto3");
      google::protobuf::DescriptorProto* message = file.add_message_type();
      message->set_name("Message");
      google::protobuf::FieldDescriptorProto* field = message->add_field();
      field->set_name(c.field);
      field->set_number(1);
      field->set_type(c.type);
      field->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
      // The pool owns the descriptors, so it has to outlive the use of `type` below; it is
      // destroyed at the end of each pass.
      auto pool = std::make_unique<google::protobuf::DescriptorPool>();
      ASSERT_NE(pool->BuildFile(file), nullptr);
      const google::protobuf::Descriptor* type = pool->FindMessageTypeByName("built.Message");
      ASSERT_NE(type, nullptr);
      // The expected text is a literal because the generated factory has no message class for
      // these types, so there is nothing to parse into and render by reflection.
      EXPECT_EQ(Transcode(*type, c.wire).value(), c.want) << c.field;
    }
  }
}

}  // namespace
}  // namespace stage_wall::gateway::runtime
