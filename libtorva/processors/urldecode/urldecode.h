// urldecode: decodes URL-encoded text fields ("%41" escapes and "+" for a blank), each `from`
// field into its `to` field (into itself when `to` is empty). With `fail_on_error` (the default) a
// failing pair restores the field map, sets "error.message" and returns the pair's error.
#pragma once

#include <string>
#include <string_view>

#include "libtorva/processors/registry.h"
#include "platform/status.h"

namespace torva::processors::urldecode {

// Registers `urldecode` with its configuration checks (which do not allow `when`).
platform::Status Register(Registry& registry);

// Decodes a URL query component. A "%" not followed by two hexadecimal digits fails with
// `invalid URL escape "%zz"` (the escape as far as it goes, at most three characters).
platform::Result<std::string> QueryUnescape(std::string_view text);

}  // namespace torva::processors::urldecode
