/*
 * Walks a UTF-8 key and a name in step, one code point per character, up to the first mismatch.
 */
#include "internal/text/case.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace stage_wall::text {

bool FoldEquals(std::string_view key, std::string_view folded_name) {
  if (key.size() < folded_name.size()) return false;
  const int32_t length = static_cast<int32_t>(key.size());
  int32_t i = 0;
  for (char want : folded_name) {
    if (i >= length) return false;
    UChar32 c;
    U8_NEXT(key.data(), i, length, c);
    if (c < 0 || u_foldCase(c, U_FOLD_CASE_DEFAULT) != static_cast<UChar32>(want)) return false;
  }
  // Leftover key text fails: "names" against "name" gets here with i 4, length 5.
  return i == length;
}

}  // namespace stage_wall::text
