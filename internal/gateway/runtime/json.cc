#include "internal/gateway/runtime/json.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "google/protobuf/descriptor.h"
#include "proto/main.pb.h"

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

 private:
  std::string* out_;
  size_t pos_;
};

// Appends the escape of `c` (room for 6 bytes reserved).
inline void PutEscape(unsigned char c, Sink& sink) {
  static constexpr char kShort[0x20] = {0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0,
                                        0, 0, 0, 0, 0, 0, 0, 0, 0,   0,   0,   0, 0,   0,   0, 0};
  static constexpr char kHex[] = "0123456789abcdef";
  sink.Put('\\');
  if (c == '"' || c == '\\') {
    sink.Put(static_cast<char>(c));
  } else if (kShort[c] != 0) {
    sink.Put(kShort[c]);
  } else {
    const char u[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    sink.PutRaw(u, sizeof(u));
  }
}

// True if one of the 8 bytes of `w` must be escaped: below 0x20, '"' or '\\'. Bytes of 0x80 and
// above never are. (A borrow can only flag a byte above one that really needs escaping.)
inline bool NeedsEscape(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  return (((w - kOnes * 0x20) & ~w & kHigh) | has_zero(w ^ (kOnes * '"')) |
          has_zero(w ^ (kOnes * '\\'))) != 0;
}

inline bool NeedsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Length of the valid UTF-8 sequence of more than one byte at p[0] (of `left` bytes), or 0.
// Overlong forms, surrogates and code points above U+10FFFF are invalid.
inline size_t Utf8Length(const unsigned char* p, size_t left) {
  const unsigned char c = p[0];
  const auto cont = [&](size_t k) { return (p[k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90)) return 0;
    return 4;
  }
  return 0;
}

// Writes `s` as a JSON string; false if it is not valid UTF-8, in which case its bytes are
// written all the same.
bool PutJsonString(std::string_view s, Sink& sink) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  sink.Reserve(n + 2);
  sink.Put('"');
  bool valid = true;
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c >= 0x80) {
      // Cyrillic, the common case, is two-byte sequences.
      if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
        i += 2;
        continue;
      }
      const size_t len = Utf8Length(p + i, n - i);
      valid = valid && len != 0;
      i += len != 0 ? len : 1;
      continue;
    }
    if (NeedsEscape(c)) {
      sink.PutRaw(s.data() + run, i - run);
      // The rest of the string plus this escape: at most 5 more bytes than reserved so far.
      sink.Reserve(n - i + 7);
      PutEscape(c, sink);
      run = ++i;
      continue;
    }
    ++i;
    // Runs of plain ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & kHigh) != 0 || NeedsEscape(w)) break;
      i += 8;
    }
  }
  sink.PutRaw(s.data() + run, n - run);
  sink.Put('"');
  return valid;
}

// A member name and its ':'. Names are nearly always plain ASCII: copied without a scan.
void PutKey(const std::string& name, Sink& sink) {
  bool plain = true;
  for (unsigned char c : name) plain = plain && c < 0x80 && !NeedsEscape(c);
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

class Writer {
 public:
  explicit Writer(std::string* out) : sink_(out) {}

  absl::Status WriteMessage(const Message& m) {
    const Descriptor* d = m.GetDescriptor();
    if (IsUnsupportedWellKnownType(d)) {
      return absl::InvalidArgumentError(
          absl::StrCat("JSON rendering of ", d->full_name(), " is not supported"));
    }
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
    sink_.Push('[');
    for (int i = 0; i < n; ++i) {
      if (i > 0) sink_.Push(',');
      absl::Status s;
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
          s = WriteString(f, r->GetRepeatedStringReference(m, f, i, &scratch_));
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
          s = WriteEnum(f, r->GetRepeatedEnumValue(m, f, i));
          break;
      }
      if (!s.ok()) return s;
    }
    sink_.Push(']');
    return absl::OkStatus();
  }

  absl::Status WriteString(const FieldDescriptor* f, const std::string& v) {
    if (f->type() == FieldDescriptor::TYPE_BYTES) {
      sink_.Push('"');
      sink_.Append(absl::Base64Escape(v));
      sink_.Push('"');
      return absl::OkStatus();
    }
    return PutJsonString(v, sink_) ? absl::OkStatus() : BadUtf8(f);
  }

  absl::Status WriteEnum(const FieldDescriptor* f, int value) {
    if (f->enum_type()->full_name() == "google.protobuf.NullValue") {
      sink_.Append("null");
      return absl::OkStatus();
    }
    if (const auto* v = f->enum_type()->FindValueByNumber(value); v != nullptr) {
      PutJsonString(v->name(), sink_);
    } else {
      PutNumber(value, sink_);
    }
    return absl::OkStatus();
  }

  Sink sink_;
  std::string scratch_;  // for string fields that reflection cannot hand out by reference
};

}  // namespace

bool AppendJsonString(std::string_view s, std::string* out) {
  Sink sink(out);
  return PutJsonString(s, sink);
}

namespace {

// The schedule reply is the one large body: written without reflection, member for member as
// the generic writer does (the tests hold the two to the same output).
absl::Status WriteSchedule(const gulls::stage_wall::GetDaysRsp& rsp, Sink& sink) {
  const auto bad = [](const char* field) {
    return absl::InvalidArgumentError(
        absl::StrCat("field gulls.stage_wall.", field, " holds a string that is not valid UTF-8"));
  };
  sink.Append(R"({"days":[)");
  bool first_day = true;
  for (const auto& day : rsp.days()) {
    sink.Append(first_day ? R"({"date":)" : R"(,{"date":)");
    first_day = false;
    if (!PutJsonString(day.date(), sink)) return bad("Day.date");
    sink.Append(R"(,"performances":[)");
    bool first_perf = true;
    for (const auto& p : day.performances()) {
      sink.Append(first_perf ? R"({"timeCollection":)" : R"(,{"timeCollection":)");
      first_perf = false;
      if (!PutJsonString(p.time_collection(), sink)) return bad("Performance.time_collection");
      sink.Append(R"(,"timeStart":)");
      if (!PutJsonString(p.time_start(), sink)) return bad("Performance.time_start");
      sink.Append(R"(,"place":)");
      if (!PutJsonString(p.place(), sink)) return bad("Performance.place");
      sink.Append(R"(,"name":)");
      if (!PutJsonString(p.name(), sink)) return bad("Performance.name");
      sink.Append(R"(,"numbers":[)");
      bool first_number = true;
      for (const auto& number : p.numbers()) {
        sink.Append(first_number ? R"({"name":)" : R"(,{"name":)");
        first_number = false;
        if (!PutJsonString(number.name(), sink)) return bad("Number.name");
        sink.Push('}');
      }
      sink.Append(R"(],"costumes":)");
      if (!PutJsonString(p.costumes(), sink)) return bad("Performance.costumes");
      sink.Push('}');
    }
    sink.Append("]}");
  }
  sink.Append("]}");
  return absl::OkStatus();
}

}  // namespace

absl::Status MarshalByReflectionTo(const Message& m, std::string* out) {
  // The rendering is about as long as the wire form plus the member names: one allocation in
  // the common case.
  out->reserve(out->size() + m.ByteSizeLong() * 2 + 64);
  return Writer(out).WriteMessage(m);
}

absl::Status MarshalTo(const Message& m, std::string* out) {
  if (m.GetDescriptor() == gulls::stage_wall::GetDaysRsp::descriptor()) {
    const auto& rsp = static_cast<const gulls::stage_wall::GetDaysRsp&>(m);
    // Room for the last schedule's text and a little more: schedules change rarely and little,
    // and this costs no walk of the reply (ByteSizeLong) and no second copy of it.
    static std::atomic<size_t> last_size{0};
    const size_t start = out->size();
    const size_t hint = last_size.load(std::memory_order_relaxed);
    out->reserve(start + hint + hint / 16 + 64);
    absl::Status status;
    {
      Sink sink(out);
      status = WriteSchedule(rsp, sink);
    }
    last_size.store(out->size() - start, std::memory_order_relaxed);
    return status;
  }
  return MarshalByReflectionTo(m, out);
}

absl::StatusOr<std::string> Marshal(const Message& m) {
  std::string out;
  absl::Status s = MarshalTo(m, &out);
  if (!s.ok()) return s;
  return out;
}

}  // namespace stage_wall::gateway::runtime
