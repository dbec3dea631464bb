// A strict reader of the Prometheus text exposition format (version 0.0.4), so that tests can
// check a metrics page line by line and look up its samples.
//
//   absl::StatusOr<Exposition> page = ParseExposition(body);
//   ASSERT_TRUE(page.ok()) << page.status();
//   EXPECT_EQ(page->Value("stage_wall_import_cycles_total{result=\"ok\"}"), 1);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace stage_wall::support {

struct Exposition {
  // Family name -> its TYPE.
  std::map<std::string, std::string> types;
  // Sample in canonical form (name{a="x",b="y"} with labels sorted, escapes kept) -> value.
  std::map<std::string, double> samples;

  std::optional<double> Value(const std::string& series) const {
    auto it = samples.find(series);
    if (it == samples.end()) return std::nullopt;
    return it->second;
  }
};

// Fails on anything the format does not allow: a sample before or without its family's TYPE, a
// TYPE or HELP given twice, a family's samples split, a bad name, label or value, a duplicate
// series, a missing final line feed.
absl::StatusOr<Exposition> ParseExposition(std::string_view text);

}  // namespace stage_wall::support
