// Searching a text for a literal, the inner loop of the substring matchers.
#pragma once

#include <string_view>

namespace torva::common::match {

// True when `lit` occurs in `s` (the empty literal occurs in every text). Compares bytes only and
// never allocates; uses 32-byte vector compares where the processor has them.
bool Contains(std::string_view s, std::string_view lit);

}  // namespace torva::common::match
