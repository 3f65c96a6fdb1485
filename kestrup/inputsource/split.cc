/*
 * Validates a delimiter and records whether it selects line mode, which MessageReader consults
 * when searching and trimming.
 */
#include "kestrup/inputsource/split.h"

#include <fmt/format.h>

namespace kestrup::inputsource {

platform::Result<Splitter> Splitter::ForDelimiter(std::string delimiter) {
  if (delimiter.empty()) {
    return platform::Status::Invalid(
        fmt::format("unable to create splitFunc for delimiter {}", delimiter));
  }
  Splitter s;
  // Compared before the move below empties `delimiter`.
  s.lines_ = delimiter == "\n";
  s.delimiter_ = std::move(delimiter);
  return s;
}

}  // namespace kestrup::inputsource
