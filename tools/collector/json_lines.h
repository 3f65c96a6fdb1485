// Turns the JSON array of one request body into output lines.
//
// The body must be one JSON array (validated in full); each element becomes one line holding the
// element's text in compact form (whitespace outside strings removed, everything else byte for
// byte as sent, so numbers keep their exact text) followed by "\n".
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <string>

#include "platform/status.h"

namespace tools::collector {

class JsonLines {
 public:
  // Appends one line per element of the array in `body` to `out` and returns the element count.
  // `body` is padded in place as the JSON parser needs (its capacity may grow); its content is
  // kept. Fails, leaving `out` unchanged, when `body` is not valid JSON or not an array.
  platform::Result<size_t> Append(std::string& body, std::string& out);
  // As Append, validating in full, but only counts the elements.
  platform::Result<size_t> Count(std::string& body);

 private:
  // Validates `body` (padded in place) as one JSON array.
  platform::Result<simdjson::dom::array> Parse(std::string& body);

  simdjson::dom::parser parser_;
};

}  // namespace tools::collector
