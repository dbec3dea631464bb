// Checks application/x-www-form-urlencoded data as it streams, in constant memory: pairs
// separated by '&', key and value split at the first '=', '+' a blank, "%XX" escapes. The data
// is only validated; nothing is kept. A request's query and its body are two separate texts: use
// one reader for each.
//
//   FormReader form;
//   form.Feed(chunk1);
//   form.Feed(chunk2);
//   absl::Status s = form.Finish();  // InvalidArgument with our message on bad data
#pragma once

#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace stage_wall::gateway::runtime {

class FormReader {
 public:
  // Feeds the next piece of the data; pieces may split a pair or an escape anywhere. Cheap once
  // a fault has been found.
  void Feed(std::string_view chunk);

  // The first fault, or OK: a '%' without two hex digits after it in a key or a value
  // ("bad escape \"%zz\" in form data"), or a pair holding a ';', which some readers take for a
  // separator ("';' in form data: pairs are separated by '&'"). Within one pair the ';' is
  // reported first. Call once, after the last Feed.
  absl::Status Finish();

 private:
  void EndEscape();  // the escape being read ends before its two digits
  void EndPair();

  absl::Status status_;
  char escape_[3] = {};  // the escape being read: '%' and what followed it so far
  int escape_len_ = 0;
  bool seen_equals_ = false;     // the pair's key has ended
  bool seen_semicolon_ = false;  // in the current pair
  std::string bad_escape_;       // the first bad escape of the current pair (at most 3 bytes)
};

// FormReader over one whole text.
absl::Status ValidateForm(std::string_view data);

}  // namespace stage_wall::gateway::runtime
