// Transcode: wire bytes rendered as JSON without building the message. The general writer reads
// each message twice, to find its fields and then to write them in declaration order.
#include "internal/gateway/runtime/json_transcode.h"

#include <algorithm>

#include "internal/gateway/runtime/json.h"
#include "internal/text/utf8.h"

namespace stage_wall::gateway::runtime::json_internal {

// Renders a message by indexing its fields on occ_ and then writing them from that index.
// TranscodeTo tries the one-pass writer and falls back to WriteTop, which hands the bytes to
// WriteMessage as a single segment. WriteMessage scans its segments, sorts what Scan recorded and
// lets WriteFields walk it; nested messages come back to WriteMessage through WriteSingular and
// WriteRepeated. occ_ and segments_ are stacks shared by all levels: a call appends above what its
// callers hold and cuts back to its own base before returning. Positions are therefore passed as
// indices, since nested calls may reallocate both vectors.
absl::Status Transcoder::WriteTop(const Descriptor& d, std::string_view wire) {
  segments_.push_back(wire);
  return WriteMessage(PlanFor(d), 0, 1, 0);
}

// Expects `p` just past the start tag and leaves it just past the matching end tag. For field 3
// the bytes 1B 08 01 1C are start tag, content and end tag, so `*content_end` points at 1C and the
// content is 08 01. Nested groups recurse through SkipValue, one level deeper each time.
absl::Status Transcoder::SkipGroup(const Descriptor& d, const char*& p, const char* end,
                                   uint32_t number, int depth, const char** content_end) {
  // Bounds the mutual recursion with SkipValue, which the input would otherwise control.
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

// The tag is already consumed; `p` ends up past the value. An end-group tag falls to the default
// error here, so callers look for it before calling.
absl::Status Transcoder::SkipValue(const Descriptor& d, const char*& p, const char* end,
                                   uint32_t tag, int depth) {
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
      // ReadLength has already refused a length beyond the bytes left, so this cannot pass `end`.
      p += n;
      return absl::OkStatus();
    }
    case kStartGroup:
      return SkipGroup(d, p, end, tag >> 3, depth + 1);
    default:
      return Malformed(d, "bad wire type");
  }
}

// Appends one entry to occ_ per value kept, without reading inside length-delimited payloads.
// `last_field` and `sorted` belong to the caller and carry over from one segment to the next, so
// the order is judged over all parts of a merged message.
absl::Status Transcoder::Scan(const MessagePlan& plan, std::string_view bytes, int depth,
                              int& last_field, bool& sorted) {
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
    // A length-delimited value is also accepted for a packable field, whose numbers may come
    // packed; any other mismatch is treated like an unknown field.
    if (f == nullptr || (wire_type != f->wire_type && !(wire_type == kLen && f->packable))) {
      if (absl::Status s = SkipValue(d, p, end, tag, depth); !s.ok()) return s;
      continue;
    }
    // The position on occ_ before sorting serves as `seq`: it rises with wire order across the
    // message's segments and survives the sort.
    Occurrence o{nullptr, 0, index, static_cast<uint32_t>(occ_.size()), wire_type};
    switch (wire_type) {
      case kVarint:
        if (!ReadVarint(p, end, &o.value)) return Malformed(d, "truncated varint");
        // Dropped before it is recorded, so an unnamed value neither replaces an earlier one nor
        // selects its oneof member. Packed values are filtered later, in WriteRepeated.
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
        // Leaves out the end tag, so a group's payload can be scanned like that of a
        // length-delimited message.
        o.value = static_cast<uint64_t>(content_end - o.data);
        break;
      }
    }
    // Equal neighbours keep the flag: indices 0, 2, 2 count as sorted, while a following 1 clears
    // it.
    if (o.field < last_field) sorted = false;
    last_field = o.field;
    occ_.push_back(o);
  }
  return absl::OkStatus();
}

// Treats the segments as consecutive parts of one message, which is how split submessages merge.
// Entries from `base` up belong to this message until the final resize, which also runs after an
// error so that the caller's entries are again the top of the stack.
absl::Status Transcoder::WriteMessage(const MessagePlan& plan, size_t first, size_t count,
                                      int depth) {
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
      // Stability matters: within a field the wire order must survive, because the last entry of a
      // singular field wins and list elements keep their order.
      std::stable_sort(occ_.begin() + static_cast<ptrdiff_t>(base), occ_.end(),
                       [](const Occurrence& a, const Occurrence& b) { return a.field < b.field; });
    }
    status = WriteFields(plan, base, occ_.size(), depth);
  }
  occ_.resize(base);
  return status;
}

// Walks the plan and the sorted entries side by side. With entries for fields 0, 2, 2, field 0
// gets the first, field 1 an empty run and field 2 the last two. `end` is fixed by the caller
// because nested messages push entries beyond it while this loop runs.
absl::Status Transcoder::WriteFields(const MessagePlan& plan, size_t base, size_t end, int depth) {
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
      // Values cleared by another member are not written, but parsing would still reject malformed
      // ones, so they are checked.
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
    // Overwritten texts never reach the output, so the check of the whole rendering in TranscodeTo
    // cannot see them; they are checked here whatever `checked_` says.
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

// Finds the highest `seq` among the other members and drops this member's entries before it. For
// x, y, x with seq 4, 5, 6, x starts at its entry 6, while y is left with an empty run and is not
// written. Needs occ_ sorted by field, as Run searches it by bisection.
size_t Transcoder::OneofStart(const FieldDescriptor* f, size_t base, size_t end, size_t a,
                              size_t b) const {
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

absl::Status Transcoder::Check(const FieldPlan& f, size_t i, int depth) {
  // A copy, because the Scan below grows occ_ and may move its entries.
  const Occurrence o = occ_[i];
  if (f.field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    const MessagePlan& plan = PlanFor(*f.field->message_type());
    if (depth + 1 > kMaxDepth) return Malformed(*plan.type, "nested too deeply");
    const size_t base = occ_.size();
    int last_field = -1;
    bool sorted = true;
    absl::Status s = Scan(plan, std::string_view(o.data, static_cast<size_t>(o.value)), depth + 1,
                          last_field, sorted);
    // Each recursive call cuts occ_ back to the size it found, so the loop bound holds steady.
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
    // The payload must divide into whole numbers: 10 bytes of fixed32 give two values and then
    // fail on the 2 bytes left.
    while (p < end) {
      uint64_t v;
      if (!ReadValue(f.wire_type, p, end, &v)) {
        return Malformed(*f.field->containing_type(), "truncated packed value");
      }
    }
  }
  return absl::OkStatus();
}

absl::Status Transcoder::WriteSingular(const FieldDescriptor* f, size_t a, size_t b, int depth) {
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    if (a == b) {
      sink_.Append("null");
      return absl::OkStatus();
    }
    const size_t first = segments_.size();
    // All parts go on segments_ side by side, so WriteMessage reads them as one: a later number
    // replaces an earlier one, and lists are joined. The views point into the wire bytes, not into
    // occ_, so they outlast any growth of it.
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
  // Empty only for fields written even when absent; WriteFields has already passed over the
  // others.
  if (a == b) {
    PutDefault(f, sink_);
  } else {
    PutScalar(f, occ_[b - 1].value, sink_);
  }
  return absl::OkStatus();
}

absl::Status Transcoder::WriteRepeated(const Descriptor& d, const FieldPlan& fp, size_t a, size_t b,
                                       int depth) {
  const FieldDescriptor* f = fp.field;
  // Comes before any look at the entries, so a map field is refused even when the wire holds none
  // for it.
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
        // Each element is a message of its own, hence one segment at a time and no merging.
        // occ_[i] is indexed afresh on every turn because writing the previous element may have
        // reallocated occ_.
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
      // Packed and single values may alternate within one list: for field 1 as int32, 08 01 0A 02
      // 02 03 gives [1,2,3].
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
          // Skipped before the comma is written, so no stray comma is left: 1, 9, 2 with 9 unnamed
          // gives 1,2.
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

}  // namespace stage_wall::gateway::runtime::json_internal

namespace stage_wall::gateway::runtime {

using google::protobuf::Descriptor;
using json_internal::Transcoder;

// Appends to `*out` and keeps what it already held. After an error the text written so far may
// remain there, so the caller must discard it.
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
    // The same transcoder can go on after a refusal: the one-pass writer has cut its text back and
    // does not touch occ_ or segments_, and the plans already made are reused.
    if (!transcoder.WriteTopInOrder(type, wire)) status = transcoder.WriteTop(type, wire);
  }
  // Runs even if `status` is an error, so a bad text written before a structural error is the one
  // reported, by the checked run.
  if (text::IsValidUtf8(std::string_view(*out).substr(start))) return status;
  out->resize(start);
  return Transcoder(out, true).WriteTop(type, wire);
}

// Returns the status alone on failure, dropping any partial text.
absl::StatusOr<std::string> Transcode(const Descriptor& type, std::string_view wire) {
  std::string out;
  absl::Status s = TranscodeTo(type, wire, &out);
  if (!s.ok()) return s;
  return out;
}

}  // namespace stage_wall::gateway::runtime
