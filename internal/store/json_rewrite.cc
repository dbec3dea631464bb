/*
 * Checks a JSON text in one pass from left to right and writes a simpler text of the same shape.
 * Run is a state machine that looks at the next character and hands tokens to String, Number and
 * Literal, and brackets to Open and Close. They share i_, the read position, and open_, the stack
 * of open containers, whose size also decides whether output is written. Nesting lives in that
 * vector and not in recursive calls, so deep input costs heap memory and not call stack.
 */
#include "internal/store/json_rewrite.h"

#include <cstdint>
#include <vector>

#include "internal/text/json.h"

namespace stage_wall::store {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

class Rewriter {
 public:
  Rewriter(std::string_view in, std::string& out) : in_(in), out_(out) {}

  bool Run() {
    out_.clear();
    out_.reserve(in_.size() + 16);
    enum State { kValue, kValueOrClose, kKey, kKeyOrClose, kColon, kAfterValue } state = kValue;
    for (;;) {
      SkipSpace();
      // The end is valid just after a complete value with nothing open, so empty input (still
      // kValue) and "[1" (one container open) both fail.
      if (i_ == in_.size()) return state == kAfterValue && open_.empty();
      const char c = in_[i_];
      switch (state) {
        case kValueOrClose:
          if (c == ']') {
            Close();
            state = kAfterValue;
            continue;
          }
          [[fallthrough]];
        case kValue:
          if (c == '{' || c == '[') {
            Open(c);
            state = c == '{' ? kKeyOrClose : kValueOrClose;
          } else if (c == '"') {
            if (!String()) return false;
            state = kAfterValue;
          } else if (c == '-' || IsDigit(c)) {
            if (!Number()) return false;
            state = kAfterValue;
          } else if (!Literal("true") && !Literal("false") && !Literal("null")) {
            return false;
          } else {
            state = kAfterValue;
          }
          continue;
        case kKeyOrClose:
          if (c == '}') {
            Close();
            state = kAfterValue;
            continue;
          }
          [[fallthrough]];
        case kKey:
          if (c != '"' || !String()) return false;
          state = kColon;
          continue;
        case kColon:
          if (c != ':') return false;
          Put(c);
          ++i_;
          state = kValue;
          continue;
        case kAfterValue:
          if (open_.empty()) return false;  // something after the value
          if (c == ',') {
            Put(c);
            ++i_;
            // After a comma a close is no longer accepted, which is why "[]" passes and "[1,]"
            // fails.
            state = open_.back() == '{' ? kKey : kValue;
          } else if ((c == ']' && open_.back() == '[') || (c == '}' && open_.back() == '{')) {
            Close();
          } else {
            return false;
          }
          continue;
      }
    }
  }

 private:
  // Tokens inside a container that is written as null are checked, not written.
  bool Writing() const { return open_.size() <= kRewriteMaxDepth; }
  void Put(char c) {
    if (Writing()) out_.push_back(c);
  }
  void Put(std::string_view s) {
    if (Writing()) out_.append(s);
  }

  void SkipSpace() {
    while (i_ < in_.size() && text::IsJsonSpace(in_[i_])) ++i_;
  }

  void Open(char c) {
    // Put is not used here because its limit is one deeper. With 256 containers open, their direct
    // values are still written, but a bracket would open the 257th, so null takes its place; with
    // 257 open nothing is written.
    if (open_.size() < kRewriteMaxDepth) {
      out_.push_back(c);
    } else if (open_.size() == kRewriteMaxDepth) {
      out_.append("null");
    }
    open_.push_back(c);
    ++i_;
  }

  void Close() {
    open_.pop_back();
    // Popping first gives the size that Open tested for this container, so a bracket is closed in
    // the output exactly when it was opened there.
    if (open_.size() < kRewriteMaxDepth) out_.push_back(in_[i_]);
    ++i_;
  }

  bool Literal(std::string_view word) {
    // substr stops at the end of the input, so a cut word such as "nul" just compares unequal.
    // "nullx" matches here and fails in Run, where x cannot follow a value.
    if (in_.substr(i_, word.size()) != word) return false;
    Put(word);
    i_ += word.size();
    return true;
  }

  bool Number() {
    size_t j = i_;
    if (in_[j] == '-') ++j;
    if (j == in_.size() || !IsDigit(in_[j])) return false;
    if (in_[j] == '0') {
      // A leading zero ends the integer part: for "01" the 1 is left to Run, which refuses it
      // after a value.
      ++j;
    } else {
      while (j < in_.size() && IsDigit(in_[j])) ++j;
    }
    if (j < in_.size() && in_[j] == '.') {
      if (++j == in_.size() || !IsDigit(in_[j])) return false;
      while (j < in_.size() && IsDigit(in_[j])) ++j;
    }
    if (j < in_.size() && (in_[j] == 'e' || in_[j] == 'E')) {
      ++j;
      if (j < in_.size() && (in_[j] == '+' || in_[j] == '-')) ++j;
      if (j == in_.size() || !IsDigit(in_[j])) return false;
      while (j < in_.size() && IsDigit(in_[j])) ++j;
    }
    i_ = j;
    Put('0');
    return true;
  }

  // The code unit of the \uXXXX escape at in_[j], or -1.
  int32_t Escape(size_t j) const {
    if (j + 6 > in_.size() || in_[j] != '\\' || in_[j + 1] != 'u') return -1;
    uint32_t v = 0;
    return text::ParseHex4(in_.data() + j + 2, v) ? static_cast<int32_t>(v) : -1;
  }

  bool String() {
    size_t j = i_ + 1;
    size_t run = i_;  // start of the bytes not yet written
    for (;;) {
      if (j == in_.size()) return false;
      // Unsigned, or UTF-8 bytes from 0x80 up could be negative and count as control characters.
      const unsigned char c = static_cast<unsigned char>(in_[j]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c != '\\') {
        ++j;
        continue;
      }
      if (j + 1 == in_.size()) return false;
      const char e = in_[j + 1];
      if (e != 'u') {
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
            e != 't') {
          return false;
        }
        j += 2;
        continue;
      }
      const int32_t unit = Escape(j);
      if (unit < 0) return false;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int32_t low = Escape(j + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          j += 12;  // a pair
          continue;
        }
      } else if (unit < 0xDC00 || unit > 0xDFFF) {
        j += 6;
        continue;
      }
      Put(in_.substr(run, j - run));
      Put("\\ufffd");
      j += 6;
      run = j;
    }
    Put(in_.substr(run, j + 1 - run));
    i_ = j + 1;
    return true;
  }

  std::string_view in_;
  std::string& out_;
  size_t i_ = 0;
  std::vector<char> open_;  // the containers open at i_, outermost first
};

}  // namespace

// `in` must not point into `out`, which Run clears before it reads.
bool RewriteForParser(std::string_view in, std::string& out) { return Rewriter(in, out).Run(); }

}  // namespace stage_wall::store
