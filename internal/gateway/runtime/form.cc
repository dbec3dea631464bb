/*
 * Judges form data byte by byte without storing it. Feed tracks the escape in progress and the
 * current pair's flags; EndPair, run at each '&' and once more from Finish for the last pair,
 * turns them into status_. The first fault sticks, and Feed then stops looking.
 */
#include "internal/gateway/runtime/form.h"

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "internal/gateway/runtime/metadata.h"
#include "internal/text/quote.h"

namespace stage_wall::gateway::runtime {

void FormReader::EndEscape() {
  // An escape still open here is bad: Feed zeroes escape_len_ after a good one.
  if (escape_len_ > 0 && bad_escape_.empty()) bad_escape_.assign(escape_, escape_len_);
  escape_len_ = 0;
}

void FormReader::EndPair() {
  EndEscape();
  if (status_.ok()) {
    if (seen_semicolon_) {
      status_ = absl::InvalidArgumentError("';' in form data: pairs are separated by '&'");
    } else if (!bad_escape_.empty()) {
      status_ = absl::InvalidArgumentError(
          absl::StrCat("bad escape ", text::Quote(bad_escape_), " in form data"));
    }
  }
  seen_equals_ = false;
  seen_semicolon_ = false;
  bad_escape_.clear();
}

void FormReader::Feed(std::string_view chunk) {
  for (size_t i = 0; i < chunk.size() && status_.ok(); ++i) {
    const char c = chunk[i];
    if (c == '&') {
      EndPair();
      continue;
    }
    // Noted before the escape branch, so a ';' inside an escape counts too.
    if (c == ';') seen_semicolon_ = true;
    if (escape_len_ > 0) {
      // In "%=1" the '=' ends the key, leaving "%" as the fault; in "a=b%=c" it belongs to the
      // escape "%=c".
      if (c == '=' && !seen_equals_) {
        // The key ends inside the escape.
        EndEscape();
        seen_equals_ = true;
        continue;
      }
      escape_[escape_len_++] = c;
      if (escape_len_ == 3) {
        if (!absl::ascii_isxdigit(static_cast<unsigned char>(escape_[1])) ||
            !absl::ascii_isxdigit(static_cast<unsigned char>(escape_[2]))) {
          EndEscape();
        }
        escape_len_ = 0;
      }
      continue;
    }
    if (c == '%') {
      escape_[0] = c;
      escape_len_ = 1;
    } else if (c == '=') {
      seen_equals_ = true;
    }
  }
}

absl::Status FormReader::Finish() {
  EndPair();
  return status_;
}

absl::Status ValidateForm(std::string_view data) {
  FormReader r;
  r.Feed(data);
  return r.Finish();
}

}  // namespace stage_wall::gateway::runtime
