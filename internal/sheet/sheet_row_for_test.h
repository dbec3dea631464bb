// A row record bound to the real sheet's eight columns, for the decoder's tests (the service's own
// row type lives with the import service, which this folder does not depend on).
#pragma once

#include <string>

#include "internal/sheet/interface.h"
#include "internal/sheet/sheet_columns.h"

namespace stage_wall::sheet {

struct SheetRow {
  std::string Date, Day, Name, Place, TimeCollection, TimeStart, Numbers, Costumes;
  static constexpr Column<SheetRow> kColumns[] = {
      {sheet_columns::kDate, &SheetRow::Date},
      {sheet_columns::kDay, &SheetRow::Day},
      {sheet_columns::kName, &SheetRow::Name},
      {sheet_columns::kPlace, &SheetRow::Place},
      {sheet_columns::kTimeCollection, &SheetRow::TimeCollection},
      {sheet_columns::kTimeStart, &SheetRow::TimeStart},
      {sheet_columns::kNumbers, &SheetRow::Numbers},
      {sheet_columns::kCostumes, &SheetRow::Costumes},
  };
};

}  // namespace stage_wall::sheet
