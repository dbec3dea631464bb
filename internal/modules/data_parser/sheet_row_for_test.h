// A row record with the real sheet's eight column headers, for the decoder's tests (the service's
// own row type lives with the import service, which this folder does not depend on).
#pragma once

#include <string>

#include "internal/modules/data_parser/interface.h"

namespace stage_wall::data_parser {

struct SheetRow {
  std::string Date, Day, Name, Place, TimeCollection, TimeStart, Numbers, Costumes;
  static constexpr Column<SheetRow> kColumns[] = {
      {"ДАТА", &SheetRow::Date},
      {"день недели", &SheetRow::Day},
      {"НАЗВАНИЕ", &SheetRow::Name},
      {"МЕСТО", &SheetRow::Place},
      {"время СБОРА (для концерта)", &SheetRow::TimeCollection},
      {"время НАЧАЛА", &SheetRow::TimeStart},
      {"ЧТО ТАНЦУЕМ", &SheetRow::Numbers},
      {"КОСТЮМЫ", &SheetRow::Costumes}};
};

}  // namespace stage_wall::data_parser
