/*
 * Reads the names of chosen numbers from a request target and narrows a schedule to the
 * performances that include them. Query values are cut out, decoded and brought by NumberKey to a
 * form that can be compared; the filter stores these sorted and without repeats. Names in the
 * schedule pass through the same NumberKey when they are looked up, so both sides have to keep
 * using that one function or equal names stop matching.
 */
#include "internal/web/wall/numbers.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "internal/text/utf8.h"

namespace stage_wall::web::wall {
namespace {

// Returns -1 for a character that is not a hexadecimal digit, which FormDecode relies on to spot a
// malformed escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A malformed or cut-off escape is copied as it stands: "%zz" and "%4" come out unchanged.
// Decoding works on bytes, so the result may be invalid UTF-8, which NumberKey handles.
std::string FormDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> QueryValues(std::string_view target, std::string_view name) {
  std::vector<std::string> out;
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = target.substr(q + 1);
  if (size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    // Decoding comes after splitting, so "%26" or "%3D" inside a value cannot end it early.
    // Without '=' the whole pair is the name.
    if (FormDecode(pair.substr(0, eq)) != name) continue;
    out.push_back(eq == std::string_view::npos ? std::string() : FormDecode(pair.substr(eq + 1)));
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    // Unsigned, so that the shift below gives an index from 0 to 15 for bytes above 0x7F too: 0xD0
    // becomes "%D0".
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string NumberKey(std::string_view name) {
  // Declared out here because `name` may become a view of it and is used until the end.
  std::string valid;
  if (!text::IsValidUtf8(name)) {
    text::AppendReplacingInvalidUtf8(valid, name);
    name = valid;
  }
  name = text::TrimWhiteSpace(name);
  if (name.empty()) return {};
  UErrorCode err = U_ZERO_ERROR;
  int32_t length = 0;
  // UTF-16 never needs more units than UTF-8 has bytes, so this always fits, with one unit to
  // spare for the terminator.
  std::u16string wide(name.size() + 1, u'\0');
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &length, name.data(),
                static_cast<int32_t>(name.size()), &err);
  if (U_FAILURE(err)) return std::string(name);
  wide.resize(length);
  // Full folding can lengthen the text ("ß" becomes "ss"): ask for the size first when needed.
  std::u16string folded(wide.size() * 3 + 1, u'\0');
  err = U_ZERO_ERROR;
  length = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), wide.data(),
                         static_cast<int32_t>(wide.size()), U_FOLD_CASE_DEFAULT, &err);
  if (U_FAILURE(err)) return std::string(name);
  folded.resize(length);
  // One UTF-16 unit takes at most three bytes in UTF-8, and a surrogate pair takes four for its
  // two.
  std::string out(folded.size() * 3 + 1, '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, folded.data(),
              static_cast<int32_t>(folded.size()), &err);
  if (U_FAILURE(err)) return std::string(name);
  out.resize(length);
  return out;
}

NumberFilter NumberFilter::FromTarget(std::string_view target) {
  NumberFilter filter;
  for (const std::string& value : QueryValues(target, "number")) {
    if (std::string key = NumberKey(value); !key.empty()) filter.keys_.push_back(std::move(key));
  }
  std::sort(filter.keys_.begin(), filter.keys_.end());
  // std::unique removes only neighbouring repeats, so the sort must come first; the binary search
  // in Keeps needs that order as well.
  filter.keys_.erase(std::unique(filter.keys_.begin(), filter.keys_.end()), filter.keys_.end());
  for (const std::string& k : filter.keys_) filter.key_.append(k).push_back('\n');
  return filter;
}

bool NumberFilter::Keeps(const models::DayPerformance& p) const {
  if (keys_.empty()) return true;
  return std::any_of(p.Numbers.begin(), p.Numbers.end(), [&](const models::Number& n) {
    return std::binary_search(keys_.begin(), keys_.end(), NumberKey(n.Name));
  });
}

std::vector<models::Day> NumberFilter::Apply(const std::vector<models::Day>& days) const {
  if (keys_.empty()) return days;
  std::vector<models::Day> out;
  for (const models::Day& day : days) {
    // With names asked for, a day that has no list of performances is dropped, while the empty
    // filter above returns it unchanged.
    if (!day.Performances) continue;
    std::vector<models::DayPerformance> kept;
    for (const models::DayPerformance& p : *day.Performances) {
      if (Keeps(p)) kept.push_back(p);
    }
    if (kept.empty()) continue;
    // The whole day is copied first so that its other fields survive the change of list.
    models::Day d = day;
    d.Performances = std::move(kept);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace stage_wall::web::wall
