#include "internal/gateway/runtime/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "google/protobuf/descriptor.h"

namespace stage_wall::gateway::runtime {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// 0: copied as is; 1: escaped; 2: first byte of a multi-byte UTF-8 sequence (or an invalid byte).
constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// Length of the valid UTF-8 sequence starting at s[i] (a byte >= 0x80), or 0 if it is invalid
// (overlong forms, surrogates and code points above U+10FFFF included).
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const unsigned char c = b(0);
  const auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void AppendEscape(unsigned char c, std::string* out) {
  switch (c) {
    case '"':
      out->append("\\\"");
      return;
    case '\\':
      out->append("\\\\");
      return;
    case '\b':
      out->append("\\b");
      return;
    case '\t':
      out->append("\\t");
      return;
    case '\n':
      out->append("\\n");
      return;
    case '\f':
      out->append("\\f");
      return;
    case '\r':
      out->append("\\r");
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out->append(u, sizeof(u));
    }
  }
}

void AppendKey(const FieldDescriptor* f, std::string* out) {
  AppendJsonString(f->json_name(), out);
  out->push_back(':');
}

template <typename T>
void AppendNumber(T v, std::string* out) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  out->append(buf, end - buf);
}

template <typename T>
void AppendFloat(T v, std::string* out) {
  if (std::isnan(v)) {
    out->append("\"NaN\"");
  } else if (std::isinf(v)) {
    out->append(v > 0 ? "\"Infinity\"" : "\"-Infinity\"");
  } else {
    AppendNumber(v, out);
  }
}

bool IsUnsupportedWellKnownType(const Descriptor* d) {
  // Well-known types have JSON forms of their own; Empty renders as an ordinary message.
  return d->file()->name().rfind("google/protobuf/", 0) == 0 &&
         d->full_name() != "google.protobuf.Empty";
}

class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}

  absl::Status WriteMessage(const Message& m) {
    const Descriptor* d = m.GetDescriptor();
    if (IsUnsupportedWellKnownType(d)) {
      return absl::InvalidArgumentError(
          absl::StrCat("JSON rendering of ", d->full_name(), " is not supported"));
    }
    const Reflection* r = m.GetReflection();
    out_->push_back('{');
    bool first = true;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // A oneof member or an optional field that is not set has no value to write.
      if (f->has_presence() && !f->is_repeated() &&
          f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE && !r->HasField(m, f)) {
        continue;
      }
      if (f->containing_oneof() != nullptr && !r->HasField(m, f)) continue;
      if (!first) out_->push_back(',');
      first = false;
      AppendKey(f, out_);
      absl::Status s = f->is_repeated() ? WriteRepeated(m, r, f) : WriteSingular(m, r, f);
      if (!s.ok()) return s;
    }
    out_->push_back('}');
    return absl::OkStatus();
  }

 private:
  absl::Status BadUtf8(const FieldDescriptor* f) {
    return absl::InvalidArgumentError(
        absl::StrCat("field ", f->full_name(), " holds a string that is not valid UTF-8"));
  }

  absl::Status WriteSingular(const Message& m, const Reflection* r, const FieldDescriptor* f) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: {
        const std::string& v = r->GetStringReference(m, f, &scratch_);
        return WriteString(f, v);
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (!r->HasField(m, f)) {
          out_->append("null");
          return absl::OkStatus();
        }
        return WriteMessage(r->GetMessage(m, f));
      case FieldDescriptor::CPPTYPE_INT32:
        AppendNumber(r->GetInt32(m, f), out_);
        return absl::OkStatus();
      case FieldDescriptor::CPPTYPE_UINT32:
        AppendNumber(r->GetUInt32(m, f), out_);
        return absl::OkStatus();
      case FieldDescriptor::CPPTYPE_INT64:
        out_->push_back('"');
        AppendNumber(r->GetInt64(m, f), out_);
        out_->push_back('"');
        return absl::OkStatus();
      case FieldDescriptor::CPPTYPE_UINT64:
        out_->push_back('"');
        AppendNumber(r->GetUInt64(m, f), out_);
        out_->push_back('"');
        return absl::OkStatus();
      case FieldDescriptor::CPPTYPE_DOUBLE:
        AppendFloat(r->GetDouble(m, f), out_);
        return absl::OkStatus();
      case FieldDescriptor::CPPTYPE_FLOAT:
        AppendFloat(r->GetFloat(m, f), out_);
        return absl::OkStatus();
      case FieldDescriptor::CPPTYPE_BOOL:
        out_->append(r->GetBool(m, f) ? "true" : "false");
        return absl::OkStatus();
      case FieldDescriptor::CPPTYPE_ENUM:
        return WriteEnum(f, r->GetEnumValue(m, f));
    }
    return absl::InvalidArgumentError(absl::StrCat("field ", f->full_name(), ": unknown kind"));
  }

  absl::Status WriteRepeated(const Message& m, const Reflection* r, const FieldDescriptor* f) {
    if (f->is_map()) {
      return absl::InvalidArgumentError(
          absl::StrCat("JSON rendering of map field ", f->full_name(), " is not supported"));
    }
    const int n = r->FieldSize(m, f);
    out_->push_back('[');
    for (int i = 0; i < n; ++i) {
      if (i > 0) out_->push_back(',');
      absl::Status s;
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
          s = WriteString(f, r->GetRepeatedStringReference(m, f, i, &scratch_));
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
          s = WriteMessage(r->GetRepeatedMessage(m, f, i));
          break;
        case FieldDescriptor::CPPTYPE_INT32:
          AppendNumber(r->GetRepeatedInt32(m, f, i), out_);
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          AppendNumber(r->GetRepeatedUInt32(m, f, i), out_);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          out_->push_back('"');
          AppendNumber(r->GetRepeatedInt64(m, f, i), out_);
          out_->push_back('"');
          break;
        case FieldDescriptor::CPPTYPE_UINT64:
          out_->push_back('"');
          AppendNumber(r->GetRepeatedUInt64(m, f, i), out_);
          out_->push_back('"');
          break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
          AppendFloat(r->GetRepeatedDouble(m, f, i), out_);
          break;
        case FieldDescriptor::CPPTYPE_FLOAT:
          AppendFloat(r->GetRepeatedFloat(m, f, i), out_);
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          out_->append(r->GetRepeatedBool(m, f, i) ? "true" : "false");
          break;
        case FieldDescriptor::CPPTYPE_ENUM:
          s = WriteEnum(f, r->GetRepeatedEnumValue(m, f, i));
          break;
      }
      if (!s.ok()) return s;
    }
    out_->push_back(']');
    return absl::OkStatus();
  }

  absl::Status WriteString(const FieldDescriptor* f, const std::string& v) {
    if (f->type() == FieldDescriptor::TYPE_BYTES) {
      out_->push_back('"');
      out_->append(absl::Base64Escape(v));
      out_->push_back('"');
      return absl::OkStatus();
    }
    return AppendJsonString(v, out_) ? absl::OkStatus() : BadUtf8(f);
  }

  absl::Status WriteEnum(const FieldDescriptor* f, int value) {
    if (f->enum_type()->full_name() == "google.protobuf.NullValue") {
      out_->append("null");
      return absl::OkStatus();
    }
    if (const auto* v = f->enum_type()->FindValueByNumber(value); v != nullptr) {
      AppendJsonString(v->name(), out_);
    } else {
      AppendNumber(value, out_);
    }
    return absl::OkStatus();
  }

  std::string* out_;
  std::string scratch_;  // for string fields that reflection cannot hand out by reference
};

}  // namespace

bool AppendJsonString(std::string_view s, std::string* out) {
  bool valid = true;
  out->push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const uint8_t cls = kByteClass[c];
    if (cls == 0) {
      ++i;
    } else if (cls == 2) {
      const size_t n = Utf8SequenceLength(s, i);
      if (n == 0) {
        valid = false;
        ++i;
      } else {
        i += n;
      }
    } else {
      out->append(s.data() + run, i - run);
      AppendEscape(c, out);
      run = ++i;
    }
  }
  out->append(s.data() + run, s.size() - run);
  out->push_back('"');
  return valid;
}

absl::Status MarshalTo(const Message& m, std::string* out) {
  // The rendering is about as long as the wire form plus the member names: one allocation in
  // the common case.
  out->reserve(out->size() + m.ByteSizeLong() * 2 + 64);
  return Writer(out).WriteMessage(m);
}

absl::StatusOr<std::string> Marshal(const Message& m) {
  std::string out;
  absl::Status s = MarshalTo(m, &out);
  if (!s.ok()) return s;
  return out;
}

}  // namespace stage_wall::gateway::runtime
