// IDataParser downloads a spreadsheet's CSV export and decodes its rows into records of any type
// that declares which column header each of its text fields is read from:
//
//   struct performance {
//     std::string Date, Name;
//     static constexpr sheet::Column<performance> kColumns[] = {
//         {"ДАТА", &performance::Date}, {"НАЗВАНИЕ", &performance::Name}};
//   };
//   std::vector<performance> rows;
//   absl::Status s = parser->Parse(stop_token, sheet_url, sheet::Rows(rows));
//
// A caller that checks the sheet itself also asks for its layout: sheet::Rows(rows, &layout).
#pragma once

#include <cstddef>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/cord.h"

namespace stage_wall::sheet {

// Binds one text field of a row record to the header of the column it is read from.
template <typename Row>
struct Column {
  std::string_view header;
  std::string Row::*field;
};

// What the decoder saw around the rows: the header row and where each row stands in the sheet.
// Rows are numbered as the sheet's keeper sees them: a record is one row however many line breaks
// its quoted cells hold, and a line with no characters at all (which a spreadsheet exports for an
// empty row of a one-column sheet) counts as a row although it yields no record. So the header row
// is row 1 unless such lines come before it.
struct SheetLayout {
  std::vector<std::string> header;  // the header row's cells; empty: the parser did not say
  std::vector<int> binding;         // per header cell, the declared column it binds to, or -1
  std::vector<size_t> rows;         // per decoded row, its row number in the sheet
};

// A type-erased reference to a list of row records, seen as a table of text cells: one column per
// declared field, in declaration order. `layout`, when given, receives the sheet's layout on
// success.
class Rows {
 public:
  template <typename Row>
  explicit Rows(std::vector<Row>& rows, SheetLayout* layout = nullptr)
      : list_(&rows),
        layout_(layout),
        headers_(HeadersOf<Row>()),
        resize_([](void* list, size_t n) {
          auto& v = *static_cast<std::vector<Row>*>(list);
          v.clear();
          v.resize(n);
        }),
        field_([](void* list, size_t row, size_t column) -> std::string& {
          return (*static_cast<std::vector<Row>*>(list))[row].*(Row::kColumns[column].field);
        }) {}

  // The declared column headers, in field declaration order.
  std::span<const std::string_view> headers() const { return headers_; }
  // Replaces the list with `n` empty records.
  void Resize(size_t n) const { resize_(list_, n); }
  // The text field of record `row` that is declared at position `column`.
  std::string& Field(size_t row, size_t column) const { return field_(list_, row, column); }
  // Where the decoder puts the sheet's layout; null when nobody asked.
  SheetLayout* layout() const { return layout_; }

 private:
  template <typename Row>
  static std::span<const std::string_view> HeadersOf() {
    static const std::vector<std::string_view> headers = [] {
      std::vector<std::string_view> h;
      for (const Column<Row>& c : Row::kColumns) h.push_back(c.header);
      return h;
    }();
    return headers;
  }

  void* list_;
  SheetLayout* layout_;
  std::span<const std::string_view> headers_;
  void (*resize_)(void*, size_t);
  std::string& (*field_)(void*, size_t, size_t);
};

// Payload of a Parse error that carries the inner fault (the HTTP client's or the CSV decoder's
// text) apart from the message it is formatted into.
inline constexpr char kReasonPayload[] = "type.stage_wall/sheet.reason";

// The inner fault of `status`: its reason payload, or else its whole message.
inline std::string ReasonOf(const absl::Status& status) {
  if (auto reason = status.GetPayload(kReasonPayload)) {
    return std::string(*reason);
  }
  return std::string(status.message());
}

class IDataParser {
 public:
  virtual ~IDataParser() = default;
  // Fills `rows` with one record per data row of the sheet behind `url`. `ctx` is the caller's
  // cancellation context; a download is bounded by its own time limits instead. On failure the
  // error carries one of the parser's Russian messages and `rows` is left as it was.
  virtual absl::Status Parse(std::stop_token ctx, std::string_view url, const Rows& rows) = 0;
};

}  // namespace stage_wall::sheet
