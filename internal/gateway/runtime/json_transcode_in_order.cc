// The transcoder's plans of message types, kept per thread for the compiled-in ones, and its
// one-pass writer for messages laid out as serializers write them.
#include <utility>

#include "internal/gateway/runtime/json_transcode.h"

namespace stage_wall::gateway::runtime::json_internal {

// Builds the field plans that both writers follow, and writes a message straight through when its
// bytes already stand in declaration order. PlanFor finds a plan by descriptor address or builds
// and keeps it; plans sit behind unique_ptr, so references to them stay valid as the list grows.
// WriteTopInOrder marks the output and runs WriteInOrder, which recurses into nested messages and
// returns false at the first thing it cannot take. That false passes up through every level, and
// the text is cut back to the mark.
const MessagePlan& Transcoder::PlanFor(const Descriptor& d) {
  // The compiled-in types live as long as the process, so their plans are kept for the
  // thread's next replies; the plans of any other pool's types only for this rendering.
  static thread_local std::vector<std::unique_ptr<MessagePlan>> compiled;
  std::vector<std::unique_ptr<MessagePlan>>& plans =
      d.file()->pool() == google::protobuf::DescriptorPool::generated_pool() ? compiled : plans_;
  for (const auto& plan : plans) {
    if (plan->type == &d) return *plan;
  }
  // Only the type itself is planned, not the types of its message fields, so a type that contains
  // itself does not recurse here.
  auto plan = std::make_unique<MessagePlan>();
  plan->type = &d;
  plan->unsupported = IsUnsupportedWellKnownType(&d);
  plan->in_order = !plan->unsupported;
  for (int i = 0; i < d.field_count(); ++i) {
    const FieldDescriptor* f = d.field(i);
    // containing_oneof() also covers the synthetic oneof of a proto3 `optional` field, so a type
    // with one goes to the general writer. Numbers declared as 1, 3, 2 rule the type out at the
    // third field.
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
      // A plain singular message is shown as null when absent, but one marked `optional` in proto3
      // has a synthetic oneof and is left out.
      fp.presence =
          message && f->containing_oneof() == nullptr ? FieldPlan::kNullIfSet : FieldPlan::kIfSet;
    }
    plan->fields.push_back(std::move(fp));
    // Fields numbered 1 and 5 give the table -1, 0, -1, -1, -1, 1. Numbers from 64 up stay out, so
    // one large number cannot inflate it; FieldIndex asks the descriptor for those.
    if (f->number() < 64) {
      const auto n = static_cast<size_t>(f->number());
      if (plan->by_number.size() <= n) plan->by_number.resize(n + 1, -1);
      plan->by_number[n] = i;
    }
  }
  plans.push_back(std::move(plan));
  return *plans.back();
}

bool Transcoder::WriteTopInOrder(const Descriptor& d, std::string_view wire) {
  const size_t mark = sink_.size();
  if (WriteInOrder(PlanFor(d), wire, 0)) return true;
  sink_.Truncate(mark);
  return false;
}

// Fields below `next` are finished, apart from the list still open at `list`. Any return of false
// may leave half-written text, which only WriteTopInOrder removes.
bool Transcoder::WriteInOrder(const MessagePlan& plan, std::string_view bytes, int depth) {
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
  // Writes the comma before every list element but the first; outside a list it does nothing.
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
    // A further value of the open list passes by. After indices 0 and 2, `next` is 3, so a later 1
    // is refused, as is a second 2 if that field is singular.
    if (index != list) {
      if (static_cast<size_t>(index) < next) return false;  // out of order, or seen again
      // The open list must be closed before absent_until writes the members that follow it.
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
        // Bounded by the payload, not by `end`, so a number cut off at its edge cannot read into
        // the next field.
        if (!ReadValue(f->wire_type, q, value + n, &v)) return false;
        element();
        PutScalar(f->field, v, sink_);
      }
      continue;
    }
    element();
    if (f->field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // The pointer is kept in the plan to save the search next time. No lock is needed, as a plan
      // belongs to one thread or one transcoder.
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

// Writes the same forms as the general writer does for an empty run, so the choice of writer does
// not show in the output. Fields to be left out never get here.
void Transcoder::WriteAbsent(const FieldPlan& f) {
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

}  // namespace stage_wall::gateway::runtime::json_internal
