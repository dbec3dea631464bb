// libFuzzer target that holds the wire-bytes transcoder to the reflection renderer.
//
// Input: one byte choosing the message type, one byte choosing the mode, then the rest:
//   mode 0: the rest is the wire bytes; where protobuf parses them, both renderings must agree,
//           and where it does not, the transcoder must fail too;
//   mode 1: the rest drives the building of a random message (texts that are not valid UTF-8
//           included), whose serialization is transcoded and compared with its rendering;
//   mode 2: as mode 1, but the serializations of a few such messages are joined, their records
//           (and those of the messages inside) shuffled, repeated, unpacked and mixed with
//           unknown fields; the transcoding of the result is compared with the rendering of what
//           protobuf parses from it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "google/protobuf/any.pb.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/duration.pb.h"
#include "google/protobuf/stubs/logging.h"
#include "google/rpc/status.pb.h"
#include "internal/gateway/runtime/json.h"
#include "internal/gateway/runtime/testdata/kinds.pb.h"
#include "internal/gateway/runtime/testdata/legacy.pb.h"
#include "proto/main.pb.h"

namespace runtime = stage_wall::gateway::runtime;

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

namespace {

const Descriptor* const kTypes[] = {
    gulls::stage_wall::GetDaysRsp::descriptor(),
    gulls::stage_wall::Day::descriptor(),
    gulls::stage_wall::Performance::descriptor(),
    gulls::stage_wall::Number::descriptor(),
    gulls::stage_wall::PingRsp::descriptor(),
    google::rpc::Status::descriptor(),
    stage_wall::gateway::runtime::testing::Kinds::descriptor(),
    stage_wall::gateway::runtime::testing::Lists::descriptor(),
    stage_wall::gateway::runtime::testing::Scalars::descriptor(),
    stage_wall::gateway::runtime::testing::Legacy::descriptor(),
    google::protobuf::FileDescriptorProto::descriptor(),
    google::protobuf::Duration::descriptor(),
};

std::unique_ptr<Message> New(const Descriptor& d) {
  return std::unique_ptr<Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(&d)->New());
}

[[noreturn]] void Fail(const char* what, std::string_view wire, const absl::Status& want_status,
                       const std::string& want, const absl::Status& got_status,
                       const std::string& got) {
  fprintf(stderr, "%s\nwire (%zu bytes):", what, wire.size());
  for (unsigned char c : wire) fprintf(stderr, " %02x", c);
  fprintf(stderr, "\nreflection: %s\n%s\ntranscoder: %s\n%s\n", want_status.ToString().c_str(),
          want.c_str(), got_status.ToString().c_str(), got.c_str());
  std::abort();
}

// The transcoding of `wire` must be the reflection rendering of `reference`.
void ExpectSame(const Descriptor& type, std::string_view wire, const Message& reference) {
  std::string want;
  const absl::Status want_status = runtime::MarshalByReflectionTo(reference, &want);
  std::string got;
  const absl::Status got_status = runtime::TranscodeTo(type, wire, &got);
  if (got_status != want_status || (want_status.ok() && got != want)) {
    Fail("renderings differ", wire, want_status, want, got_status, got);
  }
}

// Text pieces the escaping rules treat differently; the last ones are not valid UTF-8.
constexpr std::string_view kPieces[] = {"a",
                                        "Zz09",
                                        "Я",
                                        "ё",
                                        "\"",
                                        "\\",
                                        "/",
                                        "\n",
                                        "\t",
                                        "\r",
                                        "\b",
                                        "\f",
                                        {"\0", 1},
                                        "\x01",
                                        "\x1f",
                                        "\x7f",
                                        "<>&",
                                        "\u2028",
                                        "\U0001F483",
                                        "\u00e9",
                                        "\uffff",
                                        "\xff",
                                        "\xd0",
                                        "\xc0\xaf",
                                        "\xed\xa0\x80",
                                        "\xf4\x90\x80\x80",
                                        "\xe0\x80"};
constexpr size_t kValidPieces = 21;

std::string Text(FuzzedDataProvider& in, bool utf8_only) {
  std::string out;
  const int n = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < n; ++i) {
    const size_t last = utf8_only ? kValidPieces - 1 : std::size(kPieces) - 1;
    out += kPieces[in.ConsumeIntegralInRange<size_t>(0, last)];
  }
  return out;
}

template <typename To, typename From>
To BitCast(From from) {
  To to;
  std::memcpy(&to, &from, sizeof(to));
  return to;
}

void Fill(Message& m, FuzzedDataProvider& in, int depth, bool utf8_only);

// Sets (or, for a list, adds) one random value of field `f`.
void SetValue(Message& m, const FieldDescriptor* f, FuzzedDataProvider& in, int depth,
              bool utf8_only) {
  const Reflection* r = m.GetReflection();
  const bool add = f->is_repeated();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      const auto v = in.ConsumeIntegral<int32_t>();
      add ? r->AddInt32(&m, f, v) : r->SetInt32(&m, f, v);
      return;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      const auto v = in.ConsumeIntegral<int64_t>();
      add ? r->AddInt64(&m, f, v) : r->SetInt64(&m, f, v);
      return;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      const auto v = in.ConsumeIntegral<uint32_t>();
      add ? r->AddUInt32(&m, f, v) : r->SetUInt32(&m, f, v);
      return;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      const auto v = in.ConsumeIntegral<uint64_t>();
      add ? r->AddUInt64(&m, f, v) : r->SetUInt64(&m, f, v);
      return;
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      const auto v = BitCast<float>(in.ConsumeIntegral<uint32_t>());
      add ? r->AddFloat(&m, f, v) : r->SetFloat(&m, f, v);
      return;
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      const auto v = BitCast<double>(in.ConsumeIntegral<uint64_t>());
      add ? r->AddDouble(&m, f, v) : r->SetDouble(&m, f, v);
      return;
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      const bool v = in.ConsumeBool();
      add ? r->AddBool(&m, f, v) : r->SetBool(&m, f, v);
      return;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      // Mostly named values; a closed enum keeps an unnamed one among its unknown fields.
      const auto* e = f->enum_type();
      const int v = in.ConsumeBool()
                        ? e->value(in.ConsumeIntegralInRange(0, e->value_count() - 1))->number()
                        : in.ConsumeIntegral<int32_t>();
      add ? r->AddEnumValue(&m, f, v) : r->SetEnumValue(&m, f, v);
      return;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string v = f->type() == FieldDescriptor::TYPE_BYTES ? in.ConsumeRandomLengthString(12)
                                                               : Text(in, utf8_only);
      add ? r->AddString(&m, f, std::move(v)) : r->SetString(&m, f, std::move(v));
      return;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      Message* child = add ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
      Fill(*child, in, depth + 1, utf8_only);
      return;
    }
  }
}

void Fill(Message& m, FuzzedDataProvider& in, int depth, bool utf8_only) {
  const Descriptor* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count() && in.remaining_bytes() > 0; ++i) {
    const FieldDescriptor* f = d->field(i);
    if (!in.ConsumeBool()) continue;
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && depth >= 4) continue;
    const int n = f->is_repeated() ? in.ConsumeIntegralInRange(0, 3) : 1;
    for (int k = 0; k < n; ++k) SetValue(m, f, in, depth, utf8_only);
  }
}

// Test-side wire reading: the records of one message level, each whole (tag and value).
struct Record {
  uint32_t number;
  uint32_t wire_type;
  std::string bytes;    // the whole record
  std::string payload;  // a length-delimited record's value
};

bool Varint(std::string_view& s, uint64_t* v) {
  *v = 0;
  for (int shift = 0; shift < 64 && !s.empty(); shift += 7) {
    const auto b = static_cast<unsigned char>(s[0]);
    s.remove_prefix(1);
    *v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) return true;
  }
  return false;
}

std::string EncodeVarint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// Only what a serializer writes: no groups of unknown fields at the top level.
bool Records(std::string_view s, std::vector<Record>& out) {
  while (!s.empty()) {
    const std::string_view start = s;
    uint64_t tag, v;
    if (!Varint(s, &tag)) return false;
    Record r{static_cast<uint32_t>(tag >> 3), static_cast<uint32_t>(tag & 7), {}, {}};
    switch (r.wire_type) {
      case 0:
        if (!Varint(s, &v)) return false;
        break;
      case 1:
      case 5: {
        const size_t n = r.wire_type == 1 ? 8 : 4;
        if (s.size() < n) return false;
        s.remove_prefix(n);
        break;
      }
      case 2:
        if (!Varint(s, &v) || v > s.size()) return false;
        r.payload = std::string(s.substr(0, v));
        s.remove_prefix(v);
        break;
      default:
        return false;  // groups: kept whole by not rewriting this input
    }
    r.bytes = std::string(start.substr(0, start.size() - s.size()));
    out.push_back(std::move(r));
  }
  return true;
}

// The packed record `r` of field `f` as one record per value.
std::string Unpack(const FieldDescriptor* f, const Record& r) {
  std::string out;
  std::string_view s = r.payload;
  const uint32_t width =
      f->type() == FieldDescriptor::TYPE_DOUBLE || f->type() == FieldDescriptor::TYPE_FIXED64 ||
              f->type() == FieldDescriptor::TYPE_SFIXED64
          ? 8
      : f->type() == FieldDescriptor::TYPE_FLOAT || f->type() == FieldDescriptor::TYPE_FIXED32 ||
              f->type() == FieldDescriptor::TYPE_SFIXED32
          ? 4
          : 0;
  const uint32_t wire_type = width == 8 ? 1 : width == 4 ? 5 : 0;
  while (!s.empty()) {
    out += EncodeVarint((uint64_t{r.number} << 3) | wire_type);
    if (width == 0) {
      uint64_t v;
      if (!Varint(s, &v)) return r.bytes;
      out += EncodeVarint(v);
    } else {
      if (s.size() < width) return r.bytes;
      out += s.substr(0, width);
      s.remove_prefix(width);
    }
  }
  return out;
}

// A record of a field that no type here has.
std::string UnknownRecord(FuzzedDataProvider& in) {
  const uint64_t number = 1000 + in.ConsumeIntegralInRange(0, 20);
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
      return EncodeVarint(number << 3) + EncodeVarint(in.ConsumeIntegral<uint64_t>());
    case 1:
      return EncodeVarint((number << 3) | 1) + std::string(8, 'x');
    case 2: {
      std::string payload = in.ConsumeRandomLengthString(8);
      return EncodeVarint((number << 3) | 2) + EncodeVarint(payload.size()) + payload;
    }
    case 3:
      return EncodeVarint((number << 3) | 5) + std::string(4, 'y');
    default:
      return EncodeVarint((number << 3) | 3) + EncodeVarint((7 << 3) | 0) + EncodeVarint(1) +
             EncodeVarint((number << 3) | 4);
  }
}

void RawMode(const Descriptor& type, std::string_view wire) {
  std::unique_ptr<Message> parsed = New(type);
  if (parsed->ParsePartialFromArray(wire.data(), static_cast<int>(wire.size()))) {
    ExpectSame(type, wire, *parsed);
    return;
  }
  std::string got;
  const absl::Status got_status = runtime::TranscodeTo(type, wire, &got);
  if (got_status.ok())
    Fail("parsing fails but transcoding does not", wire, {}, "", got_status, got);
}

void MessageMode(const Descriptor& type, FuzzedDataProvider& in) {
  std::unique_ptr<Message> m = New(type);
  Fill(*m, in, 0, /*utf8_only=*/false);
  ExpectSame(type, m->SerializePartialAsString(), *m);
}

// `wire`, a serialized message of `type`, with its records (and those of the messages inside it)
// shuffled, some repeated, packed lists unpacked and unknown fields put in between. Empty if the
// bytes hold what this does not rewrite (groups).
std::string Rewrite(const Descriptor& type, std::string_view wire, FuzzedDataProvider& in,
                    int depth) {
  std::vector<Record> records;
  if (!Records(wire, records)) return {};
  std::vector<std::string> pieces;
  for (const Record& r : records) {
    const FieldDescriptor* f = type.FindFieldByNumber(static_cast<int>(r.number));
    std::string piece = r.bytes;
    if (f != nullptr && f->is_packable() && r.wire_type == 2 && in.ConsumeBool()) {
      piece = Unpack(f, r);
    } else if (f != nullptr && f->type() == FieldDescriptor::TYPE_MESSAGE && r.wire_type == 2 &&
               depth < 4 && in.ConsumeBool()) {
      std::string inner = Rewrite(*f->message_type(), r.payload, in, depth + 1);
      if (inner.empty() != r.payload.empty()) return {};
      piece = EncodeVarint((uint64_t{r.number} << 3) | 2) + EncodeVarint(inner.size()) + inner;
    }
    pieces.push_back(std::move(piece));
    if (in.ConsumeIntegralInRange(0, 7) == 0) pieces.push_back(r.bytes);
    if (in.ConsumeIntegralInRange(0, 7) == 0) pieces.push_back(UnknownRecord(in));
  }
  for (size_t i = pieces.size(); i > 1; --i) {
    std::swap(pieces[i - 1], pieces[in.ConsumeIntegralInRange<size_t>(0, i - 1)]);
  }
  std::string out;
  for (const std::string& p : pieces) out += p;
  return out;
}

void OddWireMode(const Descriptor& type, FuzzedDataProvider& in) {
  std::string serialized;
  const int parts = in.ConsumeIntegralInRange(1, 3);
  for (int i = 0; i < parts; ++i) {
    std::unique_ptr<Message> m = New(type);
    Fill(*m, in, 0, /*utf8_only=*/true);
    serialized += m->SerializePartialAsString();
  }
  const std::string wire = Rewrite(type, serialized, in, 0);
  if (wire.empty()) return;
  std::unique_ptr<Message> parsed = New(type);
  if (!parsed->ParsePartialFromString(wire)) {
    Fail("rewritten wire does not parse", wire, {}, "", {}, "");
  }
  ExpectSame(type, wire, *parsed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Serializing and parsing texts that are not UTF-8 is logged; the checks say what matters.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Descriptor& type = *kTypes[data[0] % std::size(kTypes)];
  const int mode = data[1] % 3;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  FuzzedDataProvider in(data + 2, size - 2);
  switch (mode) {
    case 0:
      RawMode(type, rest);
      break;
    case 1:
      MessageMode(type, in);
      break;
    default:
      OddWireMode(type, in);
      break;
  }
  return 0;
}
