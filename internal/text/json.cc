/*
 * Turns the run-time policy into a template argument, so each policy runs a writer loop compiled
 * for it.
 */
#include "internal/text/json.h"

namespace stage_wall::text {

bool AppendJsonString(std::string& out, std::string_view s, JsonPolicy policy) {
  return policy == JsonPolicy::kFile ? AppendJsonStringTo<JsonPolicy::kFile>(out, s)
                                     : AppendJsonStringTo<JsonPolicy::kGateway>(out, s);
}

}  // namespace stage_wall::text
