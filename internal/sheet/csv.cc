/*
 * Splits CSV text into records and copies the columns whose headers are recognized into typed
 * rows. DecodeCsv runs the whole path: SplitCsv cuts the body into a flat list of fields,
 * BindHeader maps the first record's cells to the known headers, and the remaining records are
 * then assigned field by field. Fields are views into the body or into one side buffer, so both
 * must outlive their use. LooseHeaderMatch is a more forgiving comparison that BindHeader does not
 * apply.
 */
#include "internal/sheet/csv.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "absl/strings/str_format.h"
#include "internal/text/scan.h"
#include "internal/text/utf8.h"

namespace stage_wall::sheet {
namespace {

constexpr std::string_view kBareQuote = "bare \" in non-quoted-field";
constexpr std::string_view kQuoteFault = "extraneous or missing \" in quoted-field";

absl::Status ParseError(size_t line, size_t column, std::string_view what) {
  return absl::InvalidArgumentError(
      absl::StrFormat("parse error on line %d, column %d: %s", line, column, what));
}

// Removes every U+200B, U+200C, U+200D and U+FEFF.
std::string RemoveZeroWidth(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Each of the four characters takes exactly three bytes in UTF-8, so a shorter tail cannot
    // hold one and is copied as it is.
    if (s.size() - i >= 3) {
      const auto b0 = static_cast<unsigned char>(s[i]), b1 = static_cast<unsigned char>(s[i + 1]),
                 b2 = static_cast<unsigned char>(s[i + 2]);
      if ((b0 == 0xE2 && b1 == 0x80 && b2 >= 0x8B && b2 <= 0x8D) ||
          (b0 == 0xEF && b1 == 0xBB && b2 == 0xBF)) {
        i += 3;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

}  // namespace

// Replaces the contents of `records`, which may be left partly filled on an error. Every record
// must have as many fields as the first.
absl::Status SplitCsv(std::string_view body, CsvRecords& records) {
  records = CsvRecords{};
  std::vector<std::string_view>& fields = records.fields;
  const char* p = body.data();
  const char* end = p + body.size();
  // A carriage return that ends the body is dropped, as an unfinished CRLF.
  if (p != end && end[-1] == '\r') --end;

  char* w = nullptr;  // next free byte of records.unescaped
  size_t line = 1;
  size_t record_count = 0;
  const char* line_start = p;
  // Columns count bytes from 1, not characters.
  auto column = [&](const char* at) { return static_cast<size_t>(at - line_start) + 1; };
  auto is_crlf = [&](const char* at) { return at + 1 < end && at[0] == '\r' && at[1] == '\n'; };

  while (p < end) {
    // Lines with no characters at all yield no record.
    if (*p == '\n' || is_crlf(p)) {
      p += *p == '\n' ? 1 : 2;
      ++line;
      // Stores how many records precede the empty line, from which DecodeCsv works out row
      // numbers.
      records.empty_lines.push_back(record_count);
      line_start = p;
      continue;
    }
    const size_t record_line = line;
    ++record_count;
    const size_t first = fields.size();
    for (;;) {
      if (p < end && *p == '"') {
        const char* seg = ++p;  // start of the text not yet taken
        char* copy = nullptr;   // start of this field in `unescaped`, once it needs rewriting
        // Appends the text from `seg` up to `upto` to the side buffer. The first call for a field
        // fixes where its copy starts; a field that never needs it stays a view into the body.
        auto take = [&](const char* upto) {
          if (copy == nullptr) {
            // Allocated once at the size of the body. Unescaping only shortens text, so the buffer
            // cannot overflow, and it is never moved, which keeps earlier fields' views valid.
            if (!records.unescaped)
              w = (records.unescaped = std::make_unique_for_overwrite<char[]>(body.size())).get();
            copy = w;
          }
          std::memcpy(w, seg, upto - seg);
          w += upto - seg;
        };
        for (;;) {
          p = text::SkipPlain<text::kStopNone, '"', '\r', '\n'>(p, end);
          // The body ended before the closing quote.
          if (p == end) return ParseError(line, column(p), kQuoteFault);
          if (*p == '\n') {
            // `seg` stays where it is, so the line feed remains part of the field; only the
            // position for error messages changes.
            line_start = ++p;
            ++line;
          } else if (*p == '\r') {
            if (is_crlf(p)) {
              // A CRLF inside quotes is stored as a single line feed.
              take(p);
              *w++ = '\n';
              seg = p += 2;
              line_start = p;
              ++line;
            } else {
              ++p;
            }
          } else if (p + 1 < end && p[1] == '"') {
            // For "a""b" this takes a and one quote, `seg` moves on to b, and the closing quote
            // adds b, giving a"b.
            take(p + 1);  // keeps one of the two quotes
            seg = p += 2;
          } else {
            const char* close = p++;
            // Only a comma, a line end or the end of the body may follow the closing quote; a lone
            // carriage return is an error here.
            if (p != end && *p != ',' && *p != '\n' && !is_crlf(p)) {
              return ParseError(line, column(p), kQuoteFault);
            }
            if (copy == nullptr) {
              fields.emplace_back(seg, close - seg);
            } else {
              take(close);
              fields.emplace_back(copy, w - copy);
            }
            break;
          }
        }
      } else {
        const char* start = p;
        for (;;) {
          p = text::SkipPlain<text::kStopNone, ',', '\r', '\n', '"'>(p, end);
          // A quote is accepted only as a field's first character: a"b fails at column 2.
          if (p < end && *p == '"') return ParseError(line, column(p), kBareQuote);
          if (p < end && *p == '\r' && !is_crlf(p)) {
            ++p;  // a lone carriage return is text
            continue;
          }
          break;
        }
        fields.emplace_back(start, p - start);
      }
      // Here p is at a comma, a line end or the end of the body.
      if (p < end && *p == ',') {
        // Goes round again even at the end of the body, so "a," yields two fields, the second one
        // empty.
        ++p;
        continue;
      }
      if (p < end) {
        p += *p == '\n' ? 1 : 2;
        ++line;
        line_start = p;
      }
      break;
    }
    const size_t count = fields.size() - first;
    // A record has at least one field, so a width of 0 means that this is the first record.
    if (records.width == 0) {
      records.width = count;
    } else if (count != records.width) {
      return absl::InvalidArgumentError(
          absl::StrFormat("record on line %d: wrong number of fields", record_line));
    }
  }
  // Also reached when the body holds nothing but empty lines.
  if (fields.empty()) return absl::InvalidArgumentError("empty csv file given");
  return absl::OkStatus();
}

// Compares without regard to case, white space or zero-width characters, so "Start Time" matches
// "starttime".
bool LooseHeaderMatch(std::string_view cell, std::string_view header) {
  // Folds what is left after dropping white space and zero-width characters; bytes that are not
  // UTF-8 stay as they are.
  auto key = [](std::string_view s) {
    const std::string visible = RemoveZeroWidth(s);
    std::string out;
    out.reserve(visible.size());
    for (size_t i = 0; i < visible.size();) {
      const size_t n = text::WellFormedLength(visible, i);
      if (n == 0) {
        out.push_back(visible[i++]);
        continue;
      }
      UChar32 c;
      // This macro does no checks of its own and relies on the nonzero WellFormedLength above.
      U8_GET_UNSAFE(reinterpret_cast<const uint8_t*>(visible.data()), i, c);
      i += n;
      if (u_isUWhiteSpace(c)) continue;
      c = u_foldCase(c, U_FOLD_CASE_DEFAULT);
      char buf[U8_MAX_LENGTH];
      int32_t len = 0;
      U8_APPEND_UNSAFE(buf, len, c);
      out.append(buf, static_cast<size_t>(len));
    }
    return out;
  };
  return key(cell) == key(header);
}

// Returns for each cell the index of the first header it equals, or -1. The cell is tried as it
// is, trimmed, and without zero-width characters, but not with both changes at once, and case
// matters. Several cells may get the same index.
std::vector<int> BindHeader(std::span<const std::string_view> cells,
                            std::span<const std::string_view> headers) {
  std::vector<int> binding(cells.size(), -1);
  for (size_t j = 0; j < cells.size(); ++j) {
    const std::string_view cell = cells[j];
    const std::string_view trimmed = text::TrimWhiteSpace(cell);
    const std::string visible = RemoveZeroWidth(cell);
    for (size_t i = 0; i < headers.size(); ++i) {
      if (cell == headers[i] || trimmed == headers[i] || visible == headers[i]) {
        binding[j] = static_cast<int>(i);
        break;
      }
    }
  }
  return binding;
}

absl::Status DecodeCsv(std::string_view body, const Rows& rows) {
  CsvRecords records;
  if (absl::Status s = SplitCsv(body, records); !s.ok()) return s;

  // Of several columns bound to one field only the rightmost counts: it would be written last.
  const std::vector<int> binding = BindHeader(records.record(0), rows.headers());
  // With the binding 0, 1, 0 the later column overwrites the earlier one, so field 0 is read from
  // column 2 and field 1 from column 1.
  std::vector<int> source(rows.headers().size(), -1);  // field -> column
  for (size_t j = 0; j < binding.size(); ++j) {
    if (binding[j] >= 0) source[binding[j]] = static_cast<int>(j);
  }
  struct Copy {
    size_t column, field;
  };
  std::vector<Copy> copies;
  for (size_t f = 0; f < source.size(); ++f) {
    if (source[f] >= 0) copies.push_back({static_cast<size_t>(source[f]), f});
  }

  // Cannot wrap around, because SplitCsv succeeds only with at least one record, the header.
  const size_t n = records.size() - 1;
  if (SheetLayout* layout = rows.layout()) {
    const std::span<const std::string_view> header = records.record(0);
    layout->header.assign(header.begin(), header.end());
    layout->binding = binding;
    // Record r is row r + 1, and one more for each empty line above it.
    layout->rows.resize(n);
    auto empty = records.empty_lines.begin();
    // `empty` only moves forward, as the counts are stored in ascending order. With one empty line
    // between the header and the first record the list holds 1, and record 1 gets row 1 + 1 + 1 =
    // 3. A quoted field that spans several lines still counts as one row.
    for (size_t r = 1; r <= n; ++r) {
      while (empty != records.empty_lines.end() && *empty <= r) ++empty;
      layout->rows[r - 1] = r + 1 + static_cast<size_t>(empty - records.empty_lines.begin());
    }
  }
  // Reached only once the whole body has been split without error, so a malformed file leaves
  // `rows` unchanged.
  rows.Resize(n);
  for (size_t r = 0; r < n; ++r) {
    const std::span<const std::string_view> record = records.record(r + 1);
    // The column is in range because all records have the header's width. Fields without a column
    // are not assigned.
    for (const Copy& c : copies) rows.Field(r, c.field).assign(record[c.column]);
  }
  return absl::OkStatus();
}

}  // namespace stage_wall::sheet
