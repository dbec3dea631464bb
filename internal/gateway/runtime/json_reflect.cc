// Marshal: a protobuf message rendered as the gateway's JSON through reflection; the reference
// that the transcoder is held to.
#include <string>

#include "internal/gateway/runtime/json.h"
#include "internal/gateway/runtime/json_sink.h"

namespace stage_wall::gateway::runtime::json_internal {
namespace {

// Renders message objects through reflection.
class Writer {
 public:
  // The Sink widens *out beyond its text at once and trims it to the cursor when destroyed, so
  // *out must not be read or changed while a Writer on it is alive.
  explicit Writer(std::string* out) : sink_(out) {}

  // Recurses through WriteSingular and WriteRepeated, one call per level of nesting. An error
  // returns at once and leaves the text written so far, unclosed, in the output.
  absl::Status WriteMessage(const Message& m) {
    const Descriptor* d = m.GetDescriptor();
    if (IsUnsupportedWellKnownType(d)) return UnsupportedType(d);
    const Reflection* r = m.GetReflection();
    sink_.Push('{');
    bool first = true;
    // field(i) follows declaration order and also yields fields at their default value, which
    // Reflection::ListFields would leave out and sort by number.
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // A oneof member or an optional field that is not set has no value to write.
      if (f->has_presence() && !f->is_repeated() &&
          f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE && !r->HasField(m, f)) {
        continue;
      }
      // Unset scalars of a oneof are gone by now; this drops an unset message member, which
      // WriteSingular would turn into null. A proto3 optional message counts too, as protobuf puts
      // it in a synthetic oneof.
      if (f->containing_oneof() != nullptr && !r->HasField(m, f)) continue;
      // The comma depends on whether a member was written before, not on i: the first fields may
      // all have been skipped.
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
        // The text may live in scratch_, which the next string field overwrites, so it has to be
        // copied to the sink before another read.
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
      // 64-bit integers are quoted because many JSON readers keep numbers as doubles, which are
      // exact up to 2^53: 9007199254740993 would come back as 9007199254740992.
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
      // The number is read rather than a value descriptor, so that PutEnum sees exactly what an
      // open enum holds, named or not.
      case FieldDescriptor::CPPTYPE_ENUM:
        PutEnum(f, r->GetEnumValue(m, f), sink_);
        return absl::OkStatus();
    }
    return absl::InvalidArgumentError(absl::StrCat("field ", f->full_name(), ": unknown kind"));
  }

  absl::Status WriteRepeated(const Message& m, const Reflection* r, const FieldDescriptor* f) {
    // Refused before the size is looked at, so an empty map fails as well.
    if (f->is_map()) return UnsupportedMap(f);
    const int n = r->FieldSize(m, f);
    sink_.Push('[');
    for (int i = 0; i < n; ++i) {
      if (i > 0) sink_.Push(',');
      // Starts out OK, and the kinds that cannot fail leave it so.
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

}  // namespace
}  // namespace stage_wall::gateway::runtime::json_internal

namespace stage_wall::gateway::runtime {

using google::protobuf::Message;
using json_internal::PutJsonString;
using json_internal::Sink;
using json_internal::Writer;

bool AppendJsonString(std::string_view s, std::string* out) {
  Sink sink(out);
  return PutJsonString(s, sink);
}

absl::Status MarshalByReflectionTo(const Message& m, std::string* out) {
  // The rendering is about as long as the wire form plus the member names: one allocation in
  // the common case.
  out->reserve(out->size() + m.ByteSizeLong() * 2 + 64);
  // The Sink takes the capacity reserved above as its buffer. The Writer is a temporary, so its
  // Sink has cut *out back to the written text before the caller sees it, on failure too.
  return Writer(out).WriteMessage(m);
}

// A failed rendering is dropped with the local string; the caller gets the status alone.
absl::StatusOr<std::string> Marshal(const Message& m) {
  std::string out;
  absl::Status s = MarshalByReflectionTo(m, &out);
  if (!s.ok()) return s;
  return out;
}

}  // namespace stage_wall::gateway::runtime
