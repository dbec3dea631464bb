// A visitor's own dance numbers: `?number=<name>`, repeatable, keeps only the performances that
// include one of them. Names match with their outer Unicode blanks cut and their letter case
// folded (full case folding: "STRASSE" matches "straße"); an empty name asks for nothing.
//
//   NumberFilter filter = NumberFilter::FromTarget(request.target);
//   if (!filter.empty()) days = filter.Apply(days);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/models/day.h"

namespace stage_wall::web::wall {

// The decoded values of every `name` parameter of a request target's query, in order
// (percent-escapes decoded, '+' as a blank, as forms and URLSearchParams write them).
std::vector<std::string> QueryValues(std::string_view target, std::string_view name);

// `s` as a query value: everything but letters, digits and "-._~" percent-escaped.
std::string QueryEscape(std::string_view s);

// The form names are compared in: outer White_Space cut, full Unicode case folding, invalid
// UTF-8 as U+FFFD.
std::string NumberKey(std::string_view name);

class NumberFilter {
 public:
  static NumberFilter FromTarget(std::string_view target);

  // No name asked for: everything is kept.
  bool empty() const { return keys_.empty(); }
  // The asked-for names in compared form, sorted, without repeats, each ended by '\n': the same
  // text for the same choice, whatever the order or spelling of the parameters.
  const std::string& key() const { return key_; }

  bool Keeps(const models::DayPerformance& p) const;
  // The days with only the performances kept; a day left without any is dropped.
  std::vector<models::Day> Apply(const std::vector<models::Day>& days) const;

 private:
  std::vector<std::string> keys_;  // sorted
  std::string key_;
};

}  // namespace stage_wall::web::wall
