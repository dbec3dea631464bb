/*
 * Parses a metrics page in one pass, line by line, and stops at the first line that breaks a rule,
 * naming it in the error. TYPE lines open a family and close the one before it; each sample is
 * then traced back to its family, checked against that order and stored under a key with sorted
 * labels. The small helpers consume names and numbers from the front of the line, so the order in
 * which they are called is the grammar.
 */
#include "tests/support/prometheus.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <vector>

#include "absl/strings/str_format.h"

namespace stage_wall::support {
namespace {

bool NameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}
bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9'); }

// Reads a metric or label name at the start of `s`.
std::string_view TakeName(std::string_view& s, bool label) {
  // Stops at the first character that does not fit, so an empty result means that no name starts
  // here and `s` is left as it was. A colon ends a label name but may stand in a metric name.
  size_t n = 0;
  while (n < s.size() && (n == 0 ? NameStart(s[n]) : NameChar(s[n])) && !(label && s[n] == ':')) {
    ++n;
  }
  std::string_view name = s.substr(0, n);
  s.remove_prefix(n);
  return name;
}

std::optional<double> ParseValue(std::string_view v) {
  if (v == "NaN") return 0.0 / 0.0;
  if (v == "+Inf") return 1.0 / 0.0;
  if (v == "-Inf") return -1.0 / 0.0;
  if (v.empty()) return std::nullopt;
  // strtod needs a terminated string, which a view does not promise. The end check then refuses
  // leftovers, as in "12x".
  std::string text(v);
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return d;
}

// The family a sample belongs to: counters' and summaries' suffixes name their family.
std::string FamilyOf(const std::string& name, const std::map<std::string, std::string>& types) {
  // An exact match wins: a counter typed as "x_total" is its own family, while "x_sum" falls back
  // to "x" if that has a TYPE. A name with no match comes back unchanged and the caller rejects
  // it.
  if (types.count(name)) return name;
  for (std::string_view suffix : {"_total", "_created", "_count", "_sum", "_bucket"}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      std::string base = name.substr(0, name.size() - suffix.size());
      if (types.count(base)) return base;
    }
  }
  return name;
}

}  // namespace

absl::StatusOr<Exposition> ParseExposition(std::string_view text) {
  Exposition out;
  // This also guarantees that the search for a line feed in the loop below succeeds every time.
  if (!text.empty() && text.back() != '\n') {
    return absl::InvalidArgumentError("the text does not end with a line feed");
  }
  // `finished` holds families that another one has followed; they may not get samples again.
  std::set<std::string> helped, finished;
  std::string current;  // the family whose samples come now
  int number = 0;
  while (!text.empty()) {
    ++number;
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    auto fail = [&](std::string_view why) {
      return absl::InvalidArgumentError(absl::StrFormat("line %d: %s: %s", number, why, line));
    };
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::string_view rest = line.substr(1);
      if (!rest.starts_with(" HELP ") && !rest.starts_with(" TYPE ")) continue;  // a comment
      const bool help = rest.starts_with(" HELP ");
      // Both keywords, with their spaces, are six characters long.
      rest.remove_prefix(6);
      std::string name(TakeName(rest, false));
      if (name.empty()) return fail("bad metric name");
      if (help) {
        if (!rest.empty() && rest[0] != ' ') return fail("bad metric name");
        if (!helped.insert(name).second) return fail("second HELP");
        for (size_t i = 0; i + 1 < rest.size(); ++i) {
          if (rest[i] == '\\' && rest[i + 1] != '\\' && rest[i + 1] != 'n') {
            return fail("bad escape in HELP");
          }
          // Skips the escaped character, so that in `\\x` the second backslash is not taken for
          // the start of a new escape.
          if (rest[i] == '\\') ++i;
        }
        continue;
      }
      if (rest.empty() || rest[0] != ' ') return fail("TYPE without a type");
      std::string type(rest.substr(1));
      static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary",
                                                   "untyped"};
      if (!kTypes.count(type)) return fail("unknown type");
      if (out.types.count(name)) return fail("second TYPE");
      if (finished.count(name) || current == name) return fail("TYPE after the family's samples");
      out.types[name] = type;
      // The previous family ends here even if it had no samples: after TYPE a, TYPE b, a sample of
      // a is reported as split.
      if (!current.empty()) finished.insert(current);
      current = name;
      continue;
    }

    std::string_view rest = line;
    std::string name(TakeName(rest, false));
    if (name.empty()) return fail("bad metric name");
    std::string family = FamilyOf(name, out.types);
    if (!out.types.count(family)) return fail("sample without a TYPE");
    if (family != current) {
      if (finished.count(family)) return fail("the family's samples are split");
      if (!current.empty()) finished.insert(current);
      current = family;
    }
    std::vector<std::pair<std::string, std::string>> labels;
    if (!rest.empty() && rest[0] == '{') {
      rest.remove_prefix(1);
      while (!rest.empty() && rest[0] != '}') {
        std::string label(TakeName(rest, true));
        if (label.empty() || !rest.starts_with("=\"")) return fail("bad label");
        rest.remove_prefix(2);
        std::string value;
        for (;;) {
          if (rest.empty()) return fail("unterminated label value");
          char c = rest[0];
          rest.remove_prefix(1);
          if (c == '"') break;
          if (c == '\\') {
            if (rest.empty() || (rest[0] != '\\' && rest[0] != '"' && rest[0] != 'n')) {
              return fail("bad escape in a label value");
            }
            // The escape is kept as two characters, so a lookup key must spell it as the page
            // does.
            value += '\\';
            value += rest[0];
            rest.remove_prefix(1);
            continue;
          }
          if (c == '\n') return fail("raw line feed in a label value");
          value += c;
        }
        for (const auto& [l, v] : labels) {
          if (l == label) return fail("label given twice");
        }
        labels.emplace_back(label, value);
        // The comma may also follow the last label.
        if (!rest.empty() && rest[0] == ',') rest.remove_prefix(1);
      }
      if (rest.empty()) return fail("unterminated label set");
      rest.remove_prefix(1);
    }
    if (rest.empty() || rest[0] != ' ') return fail("no value");
    rest.remove_prefix(1);
    // With no second space, find gives npos and the whole rest is the value; in "1 1700" the value
    // is "1" and the timestamp "1700".
    std::string_view value_text = rest.substr(0, rest.find(' '));
    std::string_view timestamp =
        value_text.size() < rest.size() ? rest.substr(value_text.size() + 1) : "";
    std::optional<double> value = ParseValue(value_text);
    if (!value) return fail("bad value");
    if (!timestamp.empty() && !ParseValue(timestamp)) return fail("bad timestamp");
    // Sorting makes x{b="2",a="1"} and x{a="1",b="2"} the same key, so they count as duplicates.
    // The timestamp is not part of the key: it is checked and then dropped.
    std::sort(labels.begin(), labels.end());
    std::string series = name;
    if (!labels.empty()) {
      series += '{';
      for (size_t i = 0; i < labels.size(); ++i) {
        series += absl::StrFormat("%s%s=\"%s\"", i ? "," : "", labels[i].first, labels[i].second);
      }
      series += '}';
    }
    if (!out.samples.emplace(series, *value).second) return fail("duplicate series");
  }
  return out;
}

}  // namespace stage_wall::support
