// The JSON writers' shared output: a buffer written through a cursor, and the values both the
// reflection writer and the transcoder put (strings, numbers, enums, member names, errors).
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "google/protobuf/descriptor.h"
#include "internal/text/absl_view.h"
#include "internal/text/json.h"

namespace stage_wall::gateway::runtime::json_internal {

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
inline bool PutJsonString(std::string_view s, Sink& sink) {
  sink.Reserve(s.size() + 2);
  SinkOut out{sink};
  return text::AppendJsonStringTo<text::JsonPolicy::kGateway>(out, s);
}

// A member name and its ':'. Names are nearly always plain ASCII: copied without a scan.
inline void PutKey(const std::string& name, Sink& sink) {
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

inline bool IsUnsupportedWellKnownType(const Descriptor* d) {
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

inline absl::Status BadUtf8(const FieldDescriptor* f) {
  return absl::InvalidArgumentError(
      absl::StrCat("field ", f->full_name(), " holds a string that is not valid UTF-8"));
}

inline absl::Status UnsupportedType(const Descriptor* d) {
  return absl::InvalidArgumentError(
      absl::StrCat("JSON rendering of ", d->full_name(), " is not supported"));
}

inline absl::Status UnsupportedMap(const FieldDescriptor* f) {
  return absl::InvalidArgumentError(
      absl::StrCat("JSON rendering of map field ", f->full_name(), " is not supported"));
}

// A string or bytes field's value: text as a JSON string, bytes in base64. Unless `checked`, a
// text is copied without its UTF-8 being looked at: the caller checks the whole rendering.
inline absl::Status PutStringField(const FieldDescriptor* f, std::string_view v, Sink& sink,
                                   bool checked = true) {
  if (f->type() == FieldDescriptor::TYPE_BYTES) {
    sink.Push('"');
    sink.Append(absl::Base64Escape(text::Av(v)));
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
inline void PutEnum(const FieldDescriptor* f, int value, Sink& sink) {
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

}  // namespace stage_wall::gateway::runtime::json_internal
