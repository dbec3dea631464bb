// Checks application/x-www-form-urlencoded data (a request's query, then its body) as it streams,
// in constant memory: pairs separated by '&', '+' a blank, "%XX" escapes. The data is validated
// only; nothing is kept.
//
//   FormReader form;
//   form.Feed(chunk1); form.Feed(chunk2);
//   absl::Status s = form.Finish();  // InvalidArgument with our message on bad data
#pragma once

#include <string_view>

#include "absl/status/status.h"

namespace stage_wall::gateway::runtime {

class FormReader {
 public:
  // Feeds the next piece of the data; pieces may split an escape anywhere.
  void Feed(std::string_view chunk);
  // The first fault seen (a '%' without two hex digits after it, or a ';' anywhere, which some
  // readers take for a separator), or OK. Call once, after the last Feed.
  absl::Status Finish();

 private:
  absl::Status status_;
  char escape_[3] = {};  // the escape being read: '%' and up to one digit so far
  int escape_len_ = 0;
};

// FormReader over one whole text.
absl::Status ValidateForm(std::string_view data);

}  // namespace stage_wall::gateway::runtime
