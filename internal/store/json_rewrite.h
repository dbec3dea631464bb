// A valid JSON text rewritten so that the file's parser takes it, for a hand-written file that
// the parser refuses though it is valid JSON.
#pragma once

#include <string>
#include <string_view>

namespace stage_wall::store {

// Containers nested deeper than this are written as null.
inline constexpr size_t kRewriteMaxDepth = 256;

// Checks that `in` is exactly one JSON text (RFC 8259, white space around it allowed) and writes
// it to `out` without white space and with: every number as 0; every escape of a lone surrogate
// as \ufffd; every array or object nested more than kRewriteMaxDepth deep as null. The schedule's
// own fields lie far above that depth and take no numbers, so they keep their values and every
// value keeps its type. False when `in` is not valid JSON (`out` is then unspecified).
bool RewriteForParser(std::string_view in, std::string& out);

}  // namespace stage_wall::store
