// The transcoder from wire bytes to JSON: its plans of message types and its state. The general
// two-pass writer is in json_transcode.cc, the plans and the one-pass writer in
// json_transcode_in_order.cc.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "google/protobuf/descriptor.h"
#include "internal/gateway/runtime/json_sink.h"
#include "internal/gateway/runtime/json_wire.h"

namespace stage_wall::gateway::runtime::json_internal {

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

  absl::Status WriteTop(const Descriptor& d, std::string_view wire);
  // Writes `wire` in one pass, as serializers lay messages out: every field in declaration order,
  // a singular one at most once, a list in one run, and well-formed. False, with nothing
  // written, for anything else (the general writer then takes it, and finds any error).
  bool WriteTopInOrder(const Descriptor& d, std::string_view wire);

 private:
  // Where a field occurs: a number's bits, or the payload of a length-delimited field or a group.
  struct Occurrence {
    const char* data;
    uint64_t value;  // the bits, or the payload's length
    int field;       // declaration index
    uint32_t seq;    // order on the wire, for oneofs
    uint32_t wire_type;
  };
  const MessagePlan& PlanFor(const Descriptor& d);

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
                         int depth, const char** content_end = nullptr);
  absl::Status SkipValue(const Descriptor& d, const char*& p, const char* end, uint32_t tag,
                         int depth);
  // Records the occurrences of the plan's fields in `bytes` on occ_; `sorted` is cleared if a
  // field comes after one declared later.
  absl::Status Scan(const MessagePlan& plan, std::string_view bytes, int depth, int& last_field,
                    bool& sorted);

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
  absl::Status WriteMessage(const MessagePlan& plan, size_t first, size_t count, int depth);
  absl::Status WriteFields(const MessagePlan& plan, size_t base, size_t end, int depth);
  // The first of the member's occurrences [a, b) that came after the last value of another
  // member of its oneof: only those count.
  size_t OneofStart(const FieldDescriptor* f, size_t base, size_t end, size_t a, size_t b) const;
  // What parsing checks of occ_[i], a value that is not written: its structure and that of its
  // packed numbers and nested messages, and that proto3 texts are UTF-8.
  absl::Status Check(const FieldPlan& f, size_t i, int depth);
  absl::Status WriteSingular(const FieldDescriptor* f, size_t a, size_t b, int depth);
  absl::Status WriteRepeated(const Descriptor& d, const FieldPlan& fp, size_t a, size_t b,
                             int depth);
  bool WriteInOrder(const MessagePlan& plan, std::string_view bytes, int depth);
  // A field that the wire leaves out.
  void WriteAbsent(const FieldPlan& f);

  Sink sink_;
  const bool checked_;
  std::vector<std::unique_ptr<MessagePlan>> plans_;  // of the other pools' types met so far
  std::vector<Occurrence> occ_;  // the fields of the messages being written, outermost first
  std::vector<std::string_view> segments_;  // the parts of the messages being written
};

}  // namespace stage_wall::gateway::runtime::json_internal
