// The program's one JSON writer for values and field maps.
//
// Writes compact (or two-space indented) JSON into a caller's buffer, appending, so a reused buffer
// costs no allocation beyond its growth. Object keys come out in ascending byte order (MapStr keeps
// them so). Strings: ", \ and control characters escaped (\n, \r, \t, else \u00XX), <, > and & as
// \u003c, \u003e and \u0026, U+2028 and U+2029 as \u2028 and \u2029, and every byte that is not
// part of valid UTF-8 replaced by U+FFFD. Float is "%.6f"; Time its quoted UTC form; double the
// shortest text that reads back to the same double (exponent form below 1e-6 and from 1e21 on).
#pragma once

#include <string>
#include <string_view>

#include "libtorva/common/mapstr.h"
#include "platform/status.h"

namespace torva::common {

struct JsonOptions {
  // Two spaces per level and one member per line instead of compact text.
  bool indent = false;
};

// Appends the JSON of `value`. Fails, leaving partial text in `out`, only for NaN and infinite
// floats, which JSON cannot carry ("json: unsupported value: NaN").
platform::Status AppendJson(std::string* out, const Value& value, JsonOptions options = {});
platform::Status AppendJson(std::string* out, const MapStr& map, JsonOptions options = {});
// Appends `s` as a quoted, escaped JSON string.
void AppendJsonString(std::string* out, std::string_view s);

}  // namespace torva::common
