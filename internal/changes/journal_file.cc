// The change journal's file: its JSON text written and read, and the file read and replaced.
#include "internal/changes/journal_file.h"

#include <simdjson.h>

#include <limits>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "internal/text/json.h"

namespace stage_wall::changes {

namespace {

// DecodeJournal accepts this exact text and nothing else. After a change here, Journal::Open would
// move existing files aside and start with an empty journal.
constexpr std::string_view kFormat = "stage_wall changes 1";

// ReadChange finds a kind or a field by comparing names over these two lists. A new enumerator has
// to be added here too, or a journal that contains it can be written but not read back.
constexpr Kind kKinds[] = {Kind::kAdded, Kind::kRemoved, Kind::kMoved, Kind::kChanged};
constexpr Field kFields[] = {Field::kTimeCollection, Field::kTimeStart, Field::kPlace,
                             Field::kNumbers, Field::kCostumes};

// ---- writing --------------------------------------------------------------------------------

void Str(std::string& out, std::string_view s) {
  text::AppendJsonString(out, s, text::JsonPolicy::kFile);
}

// Always in UTC, so the text does not depend on the machine's zone, and with the fraction of the
// second kept, so GetTime gets the same instant back. Midnight of 8 March 2025 in Moscow becomes
// "2025-03-07T21:00:00+00:00".
void Time(std::string& out, absl::Time t) {
  Str(out, absl::FormatTime(absl::RFC3339_full, t, absl::UTCTimeZone()));
}

// ---- reading --------------------------------------------------------------------------------

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

// Every decoding failure is reported this way. Journal::Open takes it to mean that the file is not
// a journal and renames it, unlike a failed read, after which the file stays where it is.
absl::Status Bad(std::string_view what) { return absl::DataLossError(std::string(what)); }

// The element points into the parser's document and must not outlive it. A member that is null
// passes here and fails in the caller's check of its type.
absl::Status Member(const object& o, std::string_view key, element& out) {
  if (o[key].get(out) != simdjson::SUCCESS) return Bad(absl::StrFormat("no \"%s\"", key));
  return absl::OkStatus();
}

absl::Status GetObject(const object& o, std::string_view key, object& out) {
  element e;
  if (absl::Status s = Member(o, key, e); !s.ok()) return s;
  if (e.get_object().get(out) != simdjson::SUCCESS) {
    return Bad(absl::StrFormat("\"%s\" is not an object", key));
  }
  return absl::OkStatus();
}

absl::Status GetArray(const object& o, std::string_view key, array& out) {
  element e;
  if (absl::Status s = Member(o, key, e); !s.ok()) return s;
  if (e.get_array().get(out) != simdjson::SUCCESS) {
    return Bad(absl::StrFormat("\"%s\" is not an array", key));
  }
  return absl::OkStatus();
}

absl::Status GetString(const object& o, std::string_view key, std::string& out) {
  element e;
  std::string_view s;
  if (absl::Status st = Member(o, key, e); !st.ok()) return st;
  if (e.get_string().get(s) != simdjson::SUCCESS) {
    return Bad(absl::StrFormat("\"%s\" is not a string", key));
  }
  // Copied, because `s` points into the parser's memory, which is gone when DecodeJournal returns.
  out.assign(s);
  return absl::OkStatus();
}

// Refuses negative numbers and fractions such as -1 or 1.5 instead of converting them.
absl::Status GetCount(const object& o, std::string_view key, uint64_t& out) {
  element e;
  if (absl::Status s = Member(o, key, e); !s.ok()) return s;
  if (e.get_uint64().get(out) != simdjson::SUCCESS) {
    return Bad(absl::StrFormat("\"%s\" is not a whole number", key));
  }
  return absl::OkStatus();
}

absl::Status GetTime(const object& o, std::string_view key, absl::Time& out) {
  std::string s, err;
  if (absl::Status st = GetString(o, key, s); !st.ok()) return st;
  if (!absl::ParseTime(absl::RFC3339_full, s, &out, &err)) {
    return Bad(absl::StrFormat("\"%s\" is no time: %s", key, err));
  }
  return absl::OkStatus();
}

absl::Status GetRef(const object& o, std::string_view key, PerformanceRef& out) {
  object ref;
  if (absl::Status s = GetObject(o, key, ref); !s.ok()) return s;
  // All three members are required, but may be empty: an undated day has "date":"". The first
  // pair's written type lets the type of the list be deduced.
  for (auto [name, field] :
       {std::pair{"date", &out.date}, {"name", &out.name}, {"place", &out.place}}) {
    if (absl::Status s = GetString(ref, name, *field); !s.ok()) return s;
  }
  return absl::OkStatus();
}

// Fills `change` as it goes, so after an error it is half read. That does no harm, since
// DecodeJournal then returns the status and drops the whole state.
absl::Status ReadChange(const object& o, Change& change) {
  std::string kind;
  if (absl::Status s = GetString(o, "kind", kind); !s.ok()) return s;
  bool known = false;
  for (Kind k : kKinds) {
    if (KindName(k) == kind) change.kind = k, known = true;
  }
  // Without this check an unknown kind would pass as kChanged, the default of the member.
  if (!known) return Bad(absl::StrFormat("unknown kind \"%s\"", kind));
  if (absl::Status s = GetRef(o, "performance", change.performance); !s.ok()) return s;
  // Only a missing member means "no earlier identity". A null is found here and then refused by
  // GetRef as not an object, which is why EncodeJournal omits the member.
  if (element was; o["was"].get(was) == simdjson::SUCCESS) {
    change.was.emplace();
    if (absl::Status s = GetRef(o, "was", *change.was); !s.ok()) return s;
  }
  array fields;
  if (absl::Status s = GetArray(o, "fields", fields); !s.ok()) return s;
  for (element e : fields) {
    object f;
    if (e.get_object().get(f) != simdjson::SUCCESS) return Bad("a field is not an object");
    FieldChange& fc = change.fields.emplace_back();
    std::string name;
    if (absl::Status s = GetString(f, "field", name); !s.ok()) return s;
    // Still true from the kind above; without the reset an unknown field name would pass as
    // kTimeCollection.
    known = false;
    for (Field k : kFields) {
      if (FieldName(k) == name) fc.field = k, known = true;
    }
    if (!known) return Bad(absl::StrFormat("unknown field \"%s\"", name));
    if (absl::Status s = GetString(f, "before", fc.before); !s.ok()) return s;
    if (absl::Status s = GetString(f, "after", fc.after); !s.ok()) return s;
  }
  return absl::OkStatus();
}

// Takes the id as it stands; its order is checked in DecodeJournal, which knows the set before it
// and the version.
absl::Status ReadSet(const object& o, ChangeSet& set) {
  if (absl::Status s = GetCount(o, "id", set.id); !s.ok()) return s;
  if (absl::Status s = GetTime(o, "at", set.at); !s.ok()) return s;
  array changes;
  if (absl::Status s = GetArray(o, "changes", changes); !s.ok()) return s;
  for (element e : changes) {
    object c;
    if (e.get_object().get(c) != simdjson::SUCCESS) return Bad("a change is not an object");
    if (absl::Status s = ReadChange(c, set.changes.emplace_back()); !s.ok()) return s;
  }
  return absl::OkStatus();
}

absl::Status ReadEntry(const object& o, HistoryEntry& entry) {
  if (absl::Status s = GetRef(o, "performance", entry.performance); !s.ok()) return s;
  uint64_t sequence = 0;
  if (absl::Status s = GetCount(o, "sequence", sequence); !s.ok()) return s;
  // Checked before the cast, which could not hold more: 2147483647 passes with a 32-bit int,
  // 2147483648 does not.
  if (sequence > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
    return Bad("\"sequence\" is out of range");
  }
  entry.history.sequence = static_cast<int>(sequence);
  if (absl::Status s = GetTime(o, "lastModified", entry.history.last_modified); !s.ok()) return s;
  // A missing member means that the performance is still in the schedule; Journal::Prune counts
  // the age of a history from this time.
  if (element gone; o["goneSince"].get(gone) == simdjson::SUCCESS) {
    if (absl::Status s = GetTime(o, "goneSince", entry.gone_since.emplace()); !s.ok()) return s;
  }
  return absl::OkStatus();
}

}  // namespace

// An empty state gives {"format":"stage_wall changes 1","version":0,"sets":[],"performances":[]}.
// Member names here and in the readers above have to change together.
std::string EncodeJournal(const JournalState& state) {
  std::string out = "{\"format\":";
  Str(out, kFormat);
  // Stored apart from the sets because pruning may remove them all: with version 7 and no sets
  // left, the next one must still get id 8.
  absl::StrAppend(&out, ",\"version\":", state.version, ",\"sets\":[");
  for (size_t i = 0; i < state.sets.size(); ++i) {
    const ChangeSet& set = state.sets[i];
    if (i > 0) out.push_back(',');
    absl::StrAppend(&out, "{\"id\":", set.id, ",\"at\":");
    Time(out, set.at);
    out.append(",\"changes\":[");
    for (size_t k = 0; k < set.changes.size(); ++k) {
      if (k > 0) out.push_back(',');
      AppendChangeJSON(out, set.changes[k], AbsentWas::kOmitted);
    }
    out.append("]}");
  }
  out.append("],\"performances\":[");
  bool first = true;
  // The key is not written; DecodeJournal builds it again from the performance.
  for (const auto& [key, entry] : state.performances) {
    if (!first) out.push_back(',');
    first = false;
    out.append("{\"performance\":");
    AppendPerformanceRefJSON(out, entry.performance);
    absl::StrAppend(&out, ",\"sequence\":", entry.history.sequence, ",\"lastModified\":");
    Time(out, entry.history.last_modified);
    if (entry.gone_since) {
      out.append(",\"goneSince\":");
      Time(out, *entry.gone_since);
    }
    out.push_back('}');
  }
  out.append("]}");
  return out;
}

// All or nothing: the first member that is missing or malformed ends the reading with an error, so
// the caller never gets part of a journal.
absl::StatusOr<JournalState> DecodeJournal(std::string_view bytes) {
  simdjson::dom::parser parser;
  // A copy with the spare bytes that simdjson needs behind its input. The parser owns the parsed
  // document, so it has to live as long as the elements below are used.
  const simdjson::padded_string padded(bytes);
  element root;
  if (auto error = parser.parse(padded).get(root); error != simdjson::SUCCESS) {
    return Bad(absl::StrFormat("not JSON: %s", simdjson::error_message(error)));
  }
  object o;
  if (root.get_object().get(o) != simdjson::SUCCESS) return Bad("not an object");
  std::string format;
  // Checked ahead of the other members, so that some other JSON object is reported as unmarked
  // rather than as lacking a version.
  if (!GetString(o, "format", format).ok() || format != kFormat) {
    return Bad(absl::StrFormat("not marked \"format\":\"%s\"", kFormat));
  }
  JournalState state;
  if (absl::Status s = GetCount(o, "version", state.version); !s.ok()) return s;
  array sets, performances;
  if (absl::Status s = GetArray(o, "sets", sets); !s.ok()) return s;
  for (element e : sets) {
    object set;
    if (e.get_object().get(set) != simdjson::SUCCESS) return Bad("a set is not an object");
    ChangeSet& read = state.sets.emplace_back();
    if (absl::Status s = ReadSet(set, read); !s.ok()) return s;
    const uint64_t previous = state.sets.size() > 1 ? state.sets[state.sets.size() - 2].id : 0;
    // Ids must rise strictly and stay within the version; gaps are allowed. With version 5, the
    // ids 3, 5 pass, while 3, 3 and 3, 6 fail. The first set is compared with 0, so an id of 0
    // fails too.
    if (read.id <= previous || read.id > state.version) {
      return Bad(absl::StrFormat("set %d out of order", read.id));
    }
  }
  if (absl::Status s = GetArray(o, "performances", performances); !s.ok()) return s;
  for (element e : performances) {
    object p;
    if (e.get_object().get(p) != simdjson::SUCCESS) return Bad("a performance is not an object");
    HistoryEntry entry;
    if (absl::Status s = ReadEntry(p, entry); !s.ok()) return s;
    // Taken before the entry is moved from in the next line. If two entries name the same
    // performance, the later one replaces the earlier.
    std::string key = entry.performance.Key();
    state.performances.insert_or_assign(std::move(key), std::move(entry));
  }
  return state;
}

}  // namespace stage_wall::changes
