#include "internal/gateway/runtime/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "google/protobuf/descriptor.h"
#include "internal/text/json.h"
#include "internal/text/utf8.h"

namespace stage_wall::gateway::runtime {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Output buffer: `out` is grown in steps and written through a cursor, so the hot path is a
// bounds check and a store instead of a std::string call per byte.
class Sink {
 public:
  explicit Sink(std::string* out) : out_(out), pos_(out->size()) {
    out_->resize(out_->capacity() > pos_ + 64 ? out_->capacity() : pos_ + 64);
  }
  ~Sink() { out_->resize(pos_); }

  // Room for `n` more bytes.
  void Reserve(size_t n) {
    if (out_->size() - pos_ < n) out_->resize(std::max(out_->size() * 2, pos_ + n));
  }
  // The caller has reserved room.
  void Put(char c) { (*out_)[pos_++] = c; }
  void PutRaw(const char* p, size_t n) {
    if (n == 0) return;  // `p` may be null then
    std::memcpy(out_->data() + pos_, p, n);
    pos_ += n;
  }
  void Append(const char* p, size_t n) {
    Reserve(n);
    PutRaw(p, n);
  }
  void Append(std::string_view s) { Append(s.data(), s.size()); }
  void Push(char c) {
    Reserve(1);
    Put(c);
  }
  size_t size() const { return pos_; }
  void Truncate(size_t n) { pos_ = n; }

 private:
  std::string* out_;
  size_t pos_;
};

// The Sink as the output of the shared JSON string writer.
struct SinkOut {
  Sink& sink;
  void append(const char* p, size_t n) { sink.Append(p, n); }
  void push_back(char c) { sink.Push(c); }
};

// Writes `s` as a JSON string; false if it is not valid UTF-8, in which case its bytes are
// written all the same.
bool PutJsonString(std::string_view s, Sink& sink) {
  sink.Reserve(s.size() + 2);
  SinkOut out{sink};
  return text::AppendJsonStringTo<text::JsonPolicy::kGateway>(out, s);
}

// A member name and its ':'. Names are nearly always plain ASCII: copied without a scan.
void PutKey(const std::string& name, Sink& sink) {
  bool plain = true;
  for (unsigned char c : name) plain = plain && c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  if (plain) {
    sink.Reserve(name.size() + 3);
    sink.Put('"');
    sink.PutRaw(name.data(), name.size());
    sink.Put('"');
    sink.Put(':');
  } else {
    PutJsonString(name, sink);
    sink.Push(':');
  }
}

template <typename T>
void PutNumber(T v, Sink& sink) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  sink.Append(buf, static_cast<size_t>(end - buf));
}

template <typename T>
void PutQuotedNumber(T v, Sink& sink) {
  sink.Push('"');
  PutNumber(v, sink);
  sink.Push('"');
}

template <typename T>
void PutFloat(T v, Sink& sink) {
  if (std::isnan(v)) {
    sink.Append("\"NaN\"");
  } else if (std::isinf(v)) {
    sink.Append(v > 0 ? "\"Infinity\"" : "\"-Infinity\"");
  } else {
    PutNumber(v, sink);
  }
}

bool IsUnsupportedWellKnownType(const Descriptor* d) {
  // These have JSON forms of their own (google.protobuf.Empty renders as an ordinary message).
  static constexpr std::string_view kSpecial[] = {
      "Any",         "Timestamp",   "Duration",    "FieldMask",  "Struct",      "Value",
      "ListValue",   "DoubleValue", "FloatValue",  "Int64Value", "UInt64Value", "Int32Value",
      "UInt32Value", "BoolValue",   "StringValue", "BytesValue",
  };
  if (d->file()->package() != "google.protobuf") return false;
  for (std::string_view name : kSpecial) {
    if (d->name() == name) return true;
  }
  return false;
}

absl::Status BadUtf8(const FieldDescriptor* f) {
  return absl::InvalidArgumentError(
      absl::StrCat("field ", f->full_name(), " holds a string that is not valid UTF-8"));
}

absl::Status UnsupportedType(const Descriptor* d) {
  return absl::InvalidArgumentError(
      absl::StrCat("JSON rendering of ", d->full_name(), " is not supported"));
}

absl::Status UnsupportedMap(const FieldDescriptor* f) {
  return absl::InvalidArgumentError(
      absl::StrCat("JSON rendering of map field ", f->full_name(), " is not supported"));
}

// A string or bytes field's value: text as a JSON string, bytes in base64. Unless `checked`, a
// text is copied without its UTF-8 being looked at: the caller checks the whole rendering.
absl::Status PutStringField(const FieldDescriptor* f, std::string_view v, Sink& sink,
                            bool checked = true) {
  if (f->type() == FieldDescriptor::TYPE_BYTES) {
    sink.Push('"');
    sink.Append(absl::Base64Escape(absl::string_view(v.data(), v.size())));
    sink.Push('"');
    return absl::OkStatus();
  }
  if (!checked) {
    sink.Reserve(v.size() + 2);
    SinkOut out{sink};
    text::AppendWellFormedJsonString<text::JsonPolicy::kGateway>(out, v);
    return absl::OkStatus();
  }
  return PutJsonString(v, sink) ? absl::OkStatus() : BadUtf8(f);
}

// An enum value by name; a number that the enum does not name (an open enum keeps those) as
// the number itself.
void PutEnum(const FieldDescriptor* f, int value, Sink& sink) {
  if (f->enum_type()->full_name() == "google.protobuf.NullValue") {
    sink.Append("null");
    return;
  }
  if (const auto* v = f->enum_type()->FindValueByNumber(value); v != nullptr) {
    PutJsonString(v->name(), sink);
  } else {
    PutNumber(value, sink);
  }
}

// Renders message objects through reflection.
class Writer {
 public:
  explicit Writer(std::string* out) : sink_(out) {}

  absl::Status WriteMessage(const Message& m) {
    const Descriptor* d = m.GetDescriptor();
    if (IsUnsupportedWellKnownType(d)) return UnsupportedType(d);
    const Reflection* r = m.GetReflection();
    sink_.Push('{');
    bool first = true;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // A oneof member or an optional field that is not set has no value to write.
      if (f->has_presence() && !f->is_repeated() &&
          f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE && !r->HasField(m, f)) {
        continue;
      }
      if (f->containing_oneof() != nullptr && !r->HasField(m, f)) continue;
      if (!first) sink_.Push(',');
      first = false;
      PutKey(f->json_name(), sink_);
      absl::Status s = f->is_repeated() ? WriteRepeated(m, r, f) : WriteSingular(m, r, f);
      if (!s.ok()) return s;
    }
    sink_.Push('}');
    return absl::OkStatus();
  }

 private:
  absl::Status WriteSingular(const Message& m, const Reflection* r, const FieldDescriptor* f) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        return PutStringField(f, r->GetStringReference(m, f, &scratch_), sink_);
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (!r->HasField(m, f)) {
          sink_.Append("null");
          return absl::OkStatus();
        }
        return WriteMessage(r->GetMessage(m, f));
      case FieldDescriptor::CPPTYPE_INT32:
        PutNumber(r->GetInt32(m, f), sink_);
        return absl::OkStatus();
      case FieldDescriptor::CPPTYPE_UINT32:
        PutNumber(r->GetUInt32(m, f), sink_);
        return absl::OkStatus();
      case FieldDescriptor::CPPTYPE_INT64:
        PutQuotedNumber(r->GetInt64(m, f), sink_);
        return absl::OkStatus();
      case FieldDescriptor::CPPTYPE_UINT64:
        PutQuotedNumber(r->GetUInt64(m, f), sink_);
        return absl::OkStatus();
      case FieldDescriptor::CPPTYPE_DOUBLE:
        PutFloat(r->GetDouble(m, f), sink_);
        return absl::OkStatus();
      case FieldDescriptor::CPPTYPE_FLOAT:
        PutFloat(r->GetFloat(m, f), sink_);
        return absl::OkStatus();
      case FieldDescriptor::CPPTYPE_BOOL:
        sink_.Append(r->GetBool(m, f) ? "true" : "false");
        return absl::OkStatus();
      case FieldDescriptor::CPPTYPE_ENUM:
        PutEnum(f, r->GetEnumValue(m, f), sink_);
        return absl::OkStatus();
    }
    return absl::InvalidArgumentError(absl::StrCat("field ", f->full_name(), ": unknown kind"));
  }

  absl::Status WriteRepeated(const Message& m, const Reflection* r, const FieldDescriptor* f) {
    if (f->is_map()) return UnsupportedMap(f);
    const int n = r->FieldSize(m, f);
    sink_.Push('[');
    for (int i = 0; i < n; ++i) {
      if (i > 0) sink_.Push(',');
      absl::Status s;
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
          s = PutStringField(f, r->GetRepeatedStringReference(m, f, i, &scratch_), sink_);
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
          s = WriteMessage(r->GetRepeatedMessage(m, f, i));
          break;
        case FieldDescriptor::CPPTYPE_INT32:
          PutNumber(r->GetRepeatedInt32(m, f, i), sink_);
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          PutNumber(r->GetRepeatedUInt32(m, f, i), sink_);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          PutQuotedNumber(r->GetRepeatedInt64(m, f, i), sink_);
          break;
        case FieldDescriptor::CPPTYPE_UINT64:
          PutQuotedNumber(r->GetRepeatedUInt64(m, f, i), sink_);
          break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
          PutFloat(r->GetRepeatedDouble(m, f, i), sink_);
          break;
        case FieldDescriptor::CPPTYPE_FLOAT:
          PutFloat(r->GetRepeatedFloat(m, f, i), sink_);
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          sink_.Append(r->GetRepeatedBool(m, f, i) ? "true" : "false");
          break;
        case FieldDescriptor::CPPTYPE_ENUM:
          PutEnum(f, r->GetRepeatedEnumValue(m, f, i), sink_);
          break;
      }
      if (!s.ok()) return s;
    }
    sink_.Push(']');
    return absl::OkStatus();
  }

  Sink sink_;
  std::string scratch_;  // for string fields that reflection cannot hand out by reference
};

// The wire format, read the way protobuf's parser reads it, so that what is rendered is what
// parsing the bytes would give: unknown fields and fields of an unexpected wire type are
// skipped, repeated numbers come packed or one by one, a singular field seen twice keeps its
// last value (a message merges all of its parts), a oneof keeps the member seen last, and a
// closed (proto2) enum field skips values that its enum does not name.
enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLen = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// Nesting of messages and groups that parsing accepts.
constexpr int kMaxDepth = 100;

// A value of up to 10 bytes; bits beyond 64 are dropped.
inline bool ReadVarint(const char*& p, const char* end, uint64_t* v) {
  if (p < end && static_cast<unsigned char>(*p) < 0x80) {
    *v = static_cast<unsigned char>(*p++);
    return true;
  }
  uint64_t r = 0;
  for (int shift = 0; shift < 70 && p < end; shift += 7) {
    const auto b = static_cast<unsigned char>(*p++);
    r |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) {
      *v = r;
      return true;
    }
  }
  return false;
}

// A tag: at most 5 bytes, kept to 32 bits.
inline bool ReadTag(const char*& p, const char* end, uint32_t* tag) {
  if (p < end && static_cast<unsigned char>(*p) < 0x80) {
    *tag = static_cast<unsigned char>(*p++);
    return true;
  }
  uint32_t r = 0;
  for (int shift = 0; shift < 35 && p < end; shift += 7) {
    const auto b = static_cast<unsigned char>(*p++);
    r |= static_cast<uint32_t>(b & 0x7F) << shift;
    if (b < 0x80) {
      *tag = r;
      return true;
    }
  }
  return false;
}

// The length of a length-delimited field: at most 5 bytes, below 2 GiB, within the bytes left.
inline bool ReadLength(const char*& p, const char* end, size_t* n) {
  uint64_t r = 0;
  for (int shift = 0; shift < 35 && p < end; shift += 7) {
    const auto b = static_cast<unsigned char>(*p++);
    r |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) {
      if (r > static_cast<uint64_t>(end - p) || r >= (uint64_t{1} << 31)) return false;
      *n = static_cast<size_t>(r);
      return true;
    }
  }
  return false;
}

inline bool ReadFixed(const char*& p, const char* end, size_t n, uint64_t* v) {
  if (static_cast<size_t>(end - p) < n) return false;
  uint64_t r = 0;
  for (size_t i = 0; i < n; ++i)
    r |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  p += n;
  *v = r;
  return true;
}

// A number of wire type `type` (varint, fixed64 or fixed32).
inline bool ReadValue(uint32_t type, const char*& p, const char* end, uint64_t* v) {
  return type == kFixed64   ? ReadFixed(p, end, 8, v)
         : type == kFixed32 ? ReadFixed(p, end, 4, v)
                            : ReadVarint(p, end, v);
}

// The wire type that a field's values come in, unpacked.
WireType WireTypeOf(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return kFixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return kFixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return kLen;
    case FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    default:
      return kVarint;
  }
}

bool IsClosedEnum(const FieldDescriptor* f) {
  return f->type() == FieldDescriptor::TYPE_ENUM &&
         f->file()->syntax() != google::protobuf::FileDescriptor::SYNTAX_PROTO3;
}

bool NamesValue(const FieldDescriptor* f, uint64_t bits) {
  return f->enum_type()->FindValueByNumber(static_cast<int32_t>(bits)) != nullptr;
}

template <typename To, typename From>
To BitCast(From from) {
  static_assert(sizeof(To) == sizeof(From));
  To to;
  std::memcpy(&to, &from, sizeof(to));
  return to;
}

// A number field's value from its wire bits.
void PutScalar(const FieldDescriptor* f, uint64_t bits, Sink& sink) {
  const auto low = static_cast<uint32_t>(bits);
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_SFIXED32:
      PutNumber(static_cast<int32_t>(low), sink);
      return;
    case FieldDescriptor::TYPE_SINT32:
      PutNumber(static_cast<int32_t>((low >> 1) ^ (~(low & 1) + 1)), sink);
      return;
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32:
      PutNumber(low, sink);
      return;
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SFIXED64:
      PutQuotedNumber(static_cast<int64_t>(bits), sink);
      return;
    case FieldDescriptor::TYPE_SINT64:
      PutQuotedNumber(static_cast<int64_t>((bits >> 1) ^ (~(bits & 1) + 1)), sink);
      return;
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64:
      PutQuotedNumber(bits, sink);
      return;
    case FieldDescriptor::TYPE_BOOL:
      sink.Append(bits != 0 ? "true" : "false");
      return;
    case FieldDescriptor::TYPE_FLOAT:
      PutFloat(BitCast<float>(low), sink);
      return;
    case FieldDescriptor::TYPE_DOUBLE:
      PutFloat(BitCast<double>(bits), sink);
      return;
    case FieldDescriptor::TYPE_ENUM:
      PutEnum(f, static_cast<int32_t>(low), sink);
      return;
    default:
      return;
  }
}

// The value of a number field that the wire leaves out.
void PutDefault(const FieldDescriptor* f, Sink& sink) {
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      PutNumber(f->default_value_int32(), sink);
      return;
    case FieldDescriptor::CPPTYPE_UINT32:
      PutNumber(f->default_value_uint32(), sink);
      return;
    case FieldDescriptor::CPPTYPE_INT64:
      PutQuotedNumber(f->default_value_int64(), sink);
      return;
    case FieldDescriptor::CPPTYPE_UINT64:
      PutQuotedNumber(f->default_value_uint64(), sink);
      return;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      PutFloat(f->default_value_double(), sink);
      return;
    case FieldDescriptor::CPPTYPE_FLOAT:
      PutFloat(f->default_value_float(), sink);
      return;
    case FieldDescriptor::CPPTYPE_BOOL:
      sink.Append(f->default_value_bool() ? "true" : "false");
      return;
    case FieldDescriptor::CPPTYPE_ENUM:
      PutEnum(f, f->default_value_enum()->number(), sink);
      return;
    default:
      return;
  }
}

// What writing a message type needs to know of its fields, gathered once per type and call.
struct FieldPlan {
  // When a field without a value is written.
  enum Presence : uint8_t {
    kAlways,     // proto3 fields and lists: the default, or []
    kIfSet,      // optional fields: left out
    kNullIfSet,  // singular messages: null
    kOneof,      // members of a oneof: only the one seen last
  };
  const FieldDescriptor* field;
  std::string key;  // the member name, quoted, and ':'
  WireType wire_type;
  Presence presence;
  bool repeated;
  bool packable;
  bool closed_enum;
  bool utf8;  // a proto3 text: parsing refuses any value that is not UTF-8, even one overwritten
  // A message field's type, looked up when the field is first written.
  mutable const struct MessagePlan* message = nullptr;
};

struct MessagePlan {
  const Descriptor* type;
  bool unsupported;
  // Fields declared in the order of their numbers, none in a oneof, a map, a group or a closed
  // enum: the one-pass writer may take this type.
  bool in_order;
  std::vector<FieldPlan> fields;  // in declaration order
  std::vector<int> by_number;     // declaration index by field number, -1 for none; small numbers
};

// Renders wire bytes field by field. In general each message is read twice: once to find where
// each of its fields occurs (its nested messages are not entered), then once per field in
// declaration order to write the values, entering nested messages as they come. Messages laid out
// as serializers write them are written in one pass instead (WriteTopInOrder).
class Transcoder {
 public:
  // Unless `checked`, texts are copied without a UTF-8 check of each (see TranscodeTo).
  Transcoder(std::string* out, bool checked) : sink_(out), checked_(checked) {}

  absl::Status WriteTop(const Descriptor& d, std::string_view wire) {
    segments_.push_back(wire);
    return WriteMessage(PlanFor(d), 0, 1, 0);
  }

  // Writes `wire` in one pass, as serializers lay messages out: every field in declaration order,
  // a singular one at most once, a list in one run, and well-formed. False, with nothing
  // written, for anything else (the general writer then takes it, and finds any error).
  bool WriteTopInOrder(const Descriptor& d, std::string_view wire) {
    const size_t mark = sink_.size();
    if (WriteInOrder(PlanFor(d), wire, 0)) return true;
    sink_.Truncate(mark);
    return false;
  }

 private:
  // Where a field occurs: a number's bits, or the payload of a length-delimited field or a group.
  struct Occurrence {
    const char* data;
    uint64_t value;  // the bits, or the payload's length
    int field;       // declaration index
    uint32_t seq;    // order on the wire, for oneofs
    uint32_t wire_type;
  };

  const MessagePlan& PlanFor(const Descriptor& d) {
    // The compiled-in types live as long as the process, so their plans are kept for the
    // thread's next replies; the plans of any other pool's types only for this rendering.
    static thread_local std::vector<std::unique_ptr<MessagePlan>> compiled;
    std::vector<std::unique_ptr<MessagePlan>>& plans =
        d.file()->pool() == google::protobuf::DescriptorPool::generated_pool() ? compiled : plans_;
    for (const auto& plan : plans) {
      if (plan->type == &d) return *plan;
    }
    auto plan = std::make_unique<MessagePlan>();
    plan->type = &d;
    plan->unsupported = IsUnsupportedWellKnownType(&d);
    plan->in_order = !plan->unsupported;
    for (int i = 0; i < d.field_count(); ++i) {
      const FieldDescriptor* f = d.field(i);
      if (f->containing_oneof() != nullptr || f->is_map() ||
          f->type() == FieldDescriptor::TYPE_GROUP || IsClosedEnum(f) ||
          (i > 0 && d.field(i - 1)->number() > f->number())) {
        plan->in_order = false;
      }
      FieldPlan fp{f,
                   {},
                   WireTypeOf(f),
                   FieldPlan::kAlways,
                   f->is_repeated(),
                   f->is_packable(),
                   IsClosedEnum(f),
                   f->type() == FieldDescriptor::TYPE_STRING &&
                       f->file()->syntax() == google::protobuf::FileDescriptor::SYNTAX_PROTO3};
      {
        Sink key(&fp.key);
        PutKey(f->json_name(), key);
      }
      if (f->real_containing_oneof() != nullptr) {
        fp.presence = FieldPlan::kOneof;
      } else if (f->has_presence() && !f->is_repeated()) {
        const bool message = f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
        fp.presence =
            message && f->containing_oneof() == nullptr ? FieldPlan::kNullIfSet : FieldPlan::kIfSet;
      }
      plan->fields.push_back(std::move(fp));
      if (f->number() < 64) {
        const auto n = static_cast<size_t>(f->number());
        if (plan->by_number.size() <= n) plan->by_number.resize(n + 1, -1);
        plan->by_number[n] = i;
      }
    }
    plans.push_back(std::move(plan));
    return *plans.back();
  }

  static int FieldIndex(const MessagePlan& plan, uint32_t number) {
    if (number < plan.by_number.size()) return plan.by_number[number];
    if (number < 64) return -1;
    const FieldDescriptor* f = plan.type->FindFieldByNumber(static_cast<int>(number));
    return f != nullptr ? f->index() : -1;
  }

  static absl::Status Malformed(const Descriptor& d, absl::string_view what) {
    return absl::DataLossError(absl::StrCat("malformed ", d.full_name(), " on the wire: ", what));
  }

  // Skips the fields of a group up to its end tag, which must carry `number`; `*content_end` is
  // where the end tag begins.
  absl::Status SkipGroup(const Descriptor& d, const char*& p, const char* end, uint32_t number,
                         int depth, const char** content_end = nullptr) {
    if (depth > kMaxDepth) return Malformed(d, "nested too deeply");
    while (p < end) {
      const char* at = p;
      uint32_t tag;
      if (!ReadTag(p, end, &tag)) return Malformed(d, "truncated tag");
      if (tag >> 3 == 0) return Malformed(d, "field number 0");
      if ((tag & 7) == kEndGroup) {
        if (tag >> 3 != number) return Malformed(d, "mismatched end of group");
        if (content_end != nullptr) *content_end = at;
        return absl::OkStatus();
      }
      if (absl::Status s = SkipValue(d, p, end, tag, depth); !s.ok()) return s;
    }
    return Malformed(d, "unterminated group");
  }

  absl::Status SkipValue(const Descriptor& d, const char*& p, const char* end, uint32_t tag,
                         int depth) {
    uint64_t v;
    switch (tag & 7) {
      case kVarint:
        if (!ReadVarint(p, end, &v)) return Malformed(d, "truncated varint");
        return absl::OkStatus();
      case kFixed64:
        if (!ReadFixed(p, end, 8, &v)) return Malformed(d, "truncated fixed64");
        return absl::OkStatus();
      case kFixed32:
        if (!ReadFixed(p, end, 4, &v)) return Malformed(d, "truncated fixed32");
        return absl::OkStatus();
      case kLen: {
        size_t n;
        if (!ReadLength(p, end, &n)) return Malformed(d, "bad length");
        p += n;
        return absl::OkStatus();
      }
      case kStartGroup:
        return SkipGroup(d, p, end, tag >> 3, depth + 1);
      default:
        return Malformed(d, "bad wire type");
    }
  }

  // Records the occurrences of the plan's fields in `bytes` on occ_; `sorted` is cleared if a
  // field comes after one declared later.
  absl::Status Scan(const MessagePlan& plan, std::string_view bytes, int depth, int& last_field,
                    bool& sorted) {
    const Descriptor& d = *plan.type;
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    while (p < end) {
      uint32_t tag;
      if (!ReadTag(p, end, &tag)) return Malformed(d, "truncated tag");
      const uint32_t number = tag >> 3;
      const uint32_t wire_type = tag & 7;
      if (number == 0) return Malformed(d, "field number 0");
      if (wire_type == kEndGroup) return Malformed(d, "unexpected end of group");
      const int index = FieldIndex(plan, number);
      const FieldPlan* f = index >= 0 ? &plan.fields[static_cast<size_t>(index)] : nullptr;
      if (f == nullptr || (wire_type != f->wire_type && !(wire_type == kLen && f->packable))) {
        if (absl::Status s = SkipValue(d, p, end, tag, depth); !s.ok()) return s;
        continue;
      }
      Occurrence o{nullptr, 0, index, static_cast<uint32_t>(occ_.size()), wire_type};
      switch (wire_type) {
        case kVarint:
          if (!ReadVarint(p, end, &o.value)) return Malformed(d, "truncated varint");
          if (f->closed_enum && !NamesValue(f->field, o.value)) continue;
          break;
        case kFixed64:
          if (!ReadFixed(p, end, 8, &o.value)) return Malformed(d, "truncated fixed64");
          break;
        case kFixed32:
          if (!ReadFixed(p, end, 4, &o.value)) return Malformed(d, "truncated fixed32");
          break;
        case kLen: {
          size_t n;
          if (!ReadLength(p, end, &n)) return Malformed(d, "bad length");
          o.data = p;
          o.value = n;
          p += n;
          break;
        }
        default: {  // kStartGroup
          const char* content_end = nullptr;
          o.data = p;
          if (absl::Status s = SkipGroup(d, p, end, number, depth + 1, &content_end); !s.ok()) {
            return s;
          }
          o.value = static_cast<uint64_t>(content_end - o.data);
          break;
        }
      }
      if (o.field < last_field) sorted = false;
      last_field = o.field;
      occ_.push_back(o);
    }
    return absl::OkStatus();
  }

  // The occurrences of field `k` within [base, end) of occ_, which is sorted by field.
  std::pair<size_t, size_t> Run(size_t base, size_t end, int k) const {
    const auto by_field = [](const Occurrence& o, int field) { return o.field < field; };
    auto first = std::lower_bound(occ_.begin() + static_cast<ptrdiff_t>(base),
                                  occ_.begin() + static_cast<ptrdiff_t>(end), k, by_field);
    auto last = first;
    while (last != occ_.begin() + static_cast<ptrdiff_t>(end) && last->field == k) ++last;
    return {static_cast<size_t>(first - occ_.begin()), static_cast<size_t>(last - occ_.begin())};
  }

  // The message of the plan's type made of segments_[first, first + count) in turn.
  absl::Status WriteMessage(const MessagePlan& plan, size_t first, size_t count, int depth) {
    if (plan.unsupported) return UnsupportedType(plan.type);
    if (depth > kMaxDepth) return Malformed(*plan.type, "nested too deeply");
    const size_t base = occ_.size();
    int last_field = -1;
    bool sorted = true;
    absl::Status status;
    for (size_t i = first; i < first + count && status.ok(); ++i) {
      status = Scan(plan, segments_[i], depth, last_field, sorted);
    }
    if (status.ok()) {
      if (!sorted) {
        std::stable_sort(
            occ_.begin() + static_cast<ptrdiff_t>(base), occ_.end(),
            [](const Occurrence& a, const Occurrence& b) { return a.field < b.field; });
      }
      status = WriteFields(plan, base, occ_.size(), depth);
    }
    occ_.resize(base);
    return status;
  }

  absl::Status WriteFields(const MessagePlan& plan, size_t base, size_t end, int depth) {
    sink_.Push('{');
    bool first = true;
    size_t next = base;
    for (size_t k = 0; k < plan.fields.size(); ++k) {
      const FieldPlan& f = plan.fields[k];
      size_t a = next;
      while (next < end && occ_[next].field == static_cast<int>(k)) ++next;
      const size_t b = next;
      if (f.presence == FieldPlan::kOneof) {
        const size_t cleared = a;
        a = OneofStart(f.field, base, end, a, b);
        for (size_t i = cleared; i < a; ++i) {
          if (absl::Status s = Check(f, i, depth); !s.ok()) return s;
        }
        if (a == b) continue;
      } else if (f.presence == FieldPlan::kIfSet && a == b) {
        continue;
      }
      if (!first) sink_.Push(',');
      first = false;
      sink_.Append(f.key);
      if (!f.repeated && f.utf8) {
        // Values overwritten by a later one.
        for (size_t i = a; i + 1 < b; ++i) {
          if (absl::Status s = Check(f, i, depth); !s.ok()) return s;
        }
      }
      absl::Status s = f.repeated ? WriteRepeated(*plan.type, f, a, b, depth)
                                  : WriteSingular(f.field, a, b, depth);
      if (!s.ok()) return s;
    }
    sink_.Push('}');
    return absl::OkStatus();
  }

  // The first of the member's occurrences [a, b) that came after the last value of another
  // member of its oneof: only those count.
  size_t OneofStart(const FieldDescriptor* f, size_t base, size_t end, size_t a, size_t b) const {
    const auto* oneof = f->real_containing_oneof();
    uint32_t after = 0;
    bool other = false;
    for (int j = 0; j < oneof->field_count(); ++j) {
      if (oneof->field(j) == f) continue;
      auto [oa, ob] = Run(base, end, oneof->field(j)->index());
      if (oa == ob) continue;
      if (!other || occ_[ob - 1].seq > after) after = occ_[ob - 1].seq;
      other = true;
    }
    if (other) {
      while (a < b && occ_[a].seq < after) ++a;
    }
    return a;
  }

  // What parsing checks of occ_[i], a value that is not written: its structure and that of its
  // packed numbers and nested messages, and that proto3 texts are UTF-8.
  absl::Status Check(const FieldPlan& f, size_t i, int depth) {
    const Occurrence o = occ_[i];
    if (f.field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      const MessagePlan& plan = PlanFor(*f.field->message_type());
      if (depth + 1 > kMaxDepth) return Malformed(*plan.type, "nested too deeply");
      const size_t base = occ_.size();
      int last_field = -1;
      bool sorted = true;
      absl::Status s = Scan(plan, std::string_view(o.data, static_cast<size_t>(o.value)), depth + 1,
                            last_field, sorted);
      for (size_t k = base; s.ok() && k < occ_.size(); ++k) {
        s = Check(plan.fields[static_cast<size_t>(occ_[k].field)], k, depth + 1);
      }
      occ_.resize(base);
      return s;
    }
    if (f.utf8 && !text::IsValidUtf8(std::string_view(o.data, static_cast<size_t>(o.value)))) {
      return BadUtf8(f.field);
    }
    if (f.packable && o.wire_type == kLen) {
      const char* p = o.data;
      const char* const end = p + o.value;
      while (p < end) {
        uint64_t v;
        if (!ReadValue(f.wire_type, p, end, &v)) {
          return Malformed(*f.field->containing_type(), "truncated packed value");
        }
      }
    }
    return absl::OkStatus();
  }

  absl::Status WriteSingular(const FieldDescriptor* f, size_t a, size_t b, int depth) {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (a == b) {
        sink_.Append("null");
        return absl::OkStatus();
      }
      const size_t first = segments_.size();
      for (size_t i = a; i < b; ++i) {
        segments_.emplace_back(occ_[i].data, static_cast<size_t>(occ_[i].value));
      }
      absl::Status s = WriteMessage(PlanFor(*f->message_type()), first, b - a, depth + 1);
      segments_.resize(first);
      return s;
    }
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      if (a == b) return PutStringField(f, f->default_value_string(), sink_, checked_);
      const Occurrence& o = occ_[b - 1];
      return PutStringField(f, std::string_view(o.data, static_cast<size_t>(o.value)), sink_,
                            checked_);
    }
    if (a == b) {
      PutDefault(f, sink_);
    } else {
      PutScalar(f, occ_[b - 1].value, sink_);
    }
    return absl::OkStatus();
  }

  absl::Status WriteRepeated(const Descriptor& d, const FieldPlan& fp, size_t a, size_t b,
                             int depth) {
    const FieldDescriptor* f = fp.field;
    if (f->is_map()) return UnsupportedMap(f);
    sink_.Push('[');
    bool first = true;
    const auto comma = [&] {
      if (!first) sink_.Push(',');
      first = false;
    };
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        const MessagePlan& element = PlanFor(*f->message_type());
        for (size_t i = a; i < b; ++i) {
          comma();
          segments_.emplace_back(occ_[i].data, static_cast<size_t>(occ_[i].value));
          absl::Status s = WriteMessage(element, segments_.size() - 1, 1, depth + 1);
          segments_.pop_back();
          if (!s.ok()) return s;
        }
        break;
      }
      case FieldDescriptor::CPPTYPE_STRING:
        for (size_t i = a; i < b; ++i) {
          comma();
          const Occurrence& o = occ_[i];
          absl::Status s = PutStringField(f, std::string_view(o.data, static_cast<size_t>(o.value)),
                                          sink_, checked_);
          if (!s.ok()) return s;
        }
        break;
      default:
        for (size_t i = a; i < b; ++i) {
          const Occurrence& o = occ_[i];
          if (o.wire_type != kLen) {
            comma();
            PutScalar(f, o.value, sink_);
            continue;
          }
          // Packed: the values one after another.
          const char* p = o.data;
          const char* const end = p + o.value;
          while (p < end) {
            uint64_t v;
            if (!ReadValue(fp.wire_type, p, end, &v)) return Malformed(d, "truncated packed value");
            if (fp.closed_enum && !NamesValue(f, v)) continue;
            comma();
            PutScalar(f, v, sink_);
          }
        }
        break;
    }
    sink_.Push(']');
    return absl::OkStatus();
  }

  bool WriteInOrder(const MessagePlan& plan, std::string_view bytes, int depth) {
    if (!plan.in_order || depth > kMaxDepth) return false;
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    sink_.Push('{');
    size_t next = 0;         // the first field not yet written
    int list = -1;           // the list being written, still open
    bool list_empty = true;  // nothing written in it yet
    bool first = true;
    const auto member = [&](const FieldPlan& f) {
      if (!first) sink_.Push(',');
      first = false;
      sink_.Append(f.key);
    };
    const auto absent_until = [&](size_t index) {
      for (; next < index; ++next) {
        const FieldPlan& f = plan.fields[next];
        if (f.presence == FieldPlan::kIfSet) continue;
        member(f);
        WriteAbsent(f);
      }
    };
    const auto element = [&] {
      if (list >= 0 && !std::exchange(list_empty, false)) sink_.Push(',');
    };
    while (p < end) {
      uint32_t tag;
      if (!ReadTag(p, end, &tag)) return false;
      const uint32_t number = tag >> 3;
      const uint32_t wire_type = tag & 7;
      if (number == 0 || wire_type == kEndGroup || wire_type == kStartGroup) return false;
      const int index = FieldIndex(plan, number);
      const FieldPlan* f = index >= 0 ? &plan.fields[static_cast<size_t>(index)] : nullptr;
      if (f == nullptr || (wire_type != f->wire_type && !(wire_type == kLen && f->packable))) {
        if (!SkipValue(*plan.type, p, end, tag, depth).ok()) return false;
        continue;
      }
      if (index != list) {
        if (static_cast<size_t>(index) < next) return false;  // out of order, or seen again
        if (list >= 0) sink_.Push(']');
        list = -1;
        absent_until(static_cast<size_t>(index));
        ++next;
        member(*f);
        if (f->repeated) {
          sink_.Push('[');
          list = index;
          list_empty = true;
        }
      }
      uint64_t v;
      if (wire_type != kLen) {
        if (!ReadValue(wire_type, p, end, &v)) return false;
        element();
        PutScalar(f->field, v, sink_);
        continue;
      }
      size_t n;
      if (!ReadLength(p, end, &n)) return false;
      const char* const value = p;
      p += n;
      if (f->wire_type != kLen) {  // packed numbers
        for (const char* q = value; q < value + n;) {
          if (!ReadValue(f->wire_type, q, value + n, &v)) return false;
          element();
          PutScalar(f->field, v, sink_);
        }
        continue;
      }
      element();
      if (f->field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        if (f->message == nullptr) {
          f->message = &PlanFor(*f->field->message_type());
        }
        if (!WriteInOrder(*f->message, {value, n}, depth + 1)) return false;
      } else if (!PutStringField(f->field, {value, n}, sink_, checked_).ok()) {
        return false;
      }
    }
    if (list >= 0) sink_.Push(']');
    absent_until(plan.fields.size());
    sink_.Push('}');
    return true;
  }

  // A field that the wire leaves out.
  void WriteAbsent(const FieldPlan& f) {
    if (f.repeated) {
      sink_.Append("[]");
    } else if (f.field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      sink_.Append("null");
    } else if (f.field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      PutStringField(f.field, f.field->default_value_string(), sink_).IgnoreError();
    } else {
      PutDefault(f.field, sink_);
    }
  }

  Sink sink_;
  const bool checked_;
  std::vector<std::unique_ptr<MessagePlan>> plans_;  // of the other pools' types met so far
  std::vector<Occurrence> occ_;  // the fields of the messages being written, outermost first
  std::vector<std::string_view> segments_;  // the parts of the messages being written
};

}  // namespace

bool AppendJsonString(std::string_view s, std::string* out) {
  Sink sink(out);
  return PutJsonString(s, sink);
}

absl::Status MarshalByReflectionTo(const Message& m, std::string* out) {
  // The rendering is about as long as the wire form plus the member names: one allocation in
  // the common case.
  out->reserve(out->size() + m.ByteSizeLong() * 2 + 64);
  return Writer(out).WriteMessage(m);
}

absl::Status MarshalTo(const Message& m, std::string* out) { return MarshalByReflectionTo(m, out); }

absl::StatusOr<std::string> Marshal(const Message& m) {
  std::string out;
  absl::Status s = MarshalTo(m, &out);
  if (!s.ok()) return s;
  return out;
}

absl::Status TranscodeTo(const Descriptor& type, std::string_view wire, std::string* out) {
  const size_t start = out->size();
  // Member names and quotes make the text somewhat longer than the wire form.
  out->reserve(start + wire.size() + wire.size() / 2 + 64);
  // The one-pass writer takes what serializers write, the general one anything else. Texts are
  // copied unchecked and the rendering is checked as a whole, one pass at full width instead of
  // one call per text. What is not a text is ASCII or a name from the schema, so the rendering is
  // well-formed UTF-8 when every text written is; otherwise it is rendered again with each text
  // checked, which gives the error for the first bad one (or the same text, if the bad bytes
  // were the schema's).
  absl::Status status;
  {
    Transcoder transcoder(out, false);
    if (!transcoder.WriteTopInOrder(type, wire)) status = transcoder.WriteTop(type, wire);
  }
  if (text::IsValidUtf8(std::string_view(*out).substr(start))) return status;
  out->resize(start);
  return Transcoder(out, true).WriteTop(type, wire);
}

absl::StatusOr<std::string> Transcode(const Descriptor& type, std::string_view wire) {
  std::string out;
  absl::Status s = TranscodeTo(type, wire, &out);
  if (!s.ok()) return s;
  return out;
}

}  // namespace stage_wall::gateway::runtime
