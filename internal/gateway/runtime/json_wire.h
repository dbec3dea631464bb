// The protobuf wire format as the transcoder reads it: tags, varints, lengths and fixed-width
// values, each field type's wire type, and a number field's JSON value from its wire bits.
#pragma once

#include <cstdint>
#include <cstring>

#include "google/protobuf/descriptor.h"
#include "internal/gateway/runtime/json_sink.h"

namespace stage_wall::gateway::runtime::json_internal {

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
inline WireType WireTypeOf(const FieldDescriptor* f) {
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

inline bool IsClosedEnum(const FieldDescriptor* f) {
  return f->type() == FieldDescriptor::TYPE_ENUM &&
         f->file()->syntax() != google::protobuf::FileDescriptor::SYNTAX_PROTO3;
}

inline bool NamesValue(const FieldDescriptor* f, uint64_t bits) {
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
inline void PutScalar(const FieldDescriptor* f, uint64_t bits, Sink& sink) {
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
inline void PutDefault(const FieldDescriptor* f, Sink& sink) {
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

}  // namespace stage_wall::gateway::runtime::json_internal
