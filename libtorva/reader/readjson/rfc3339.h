// Reading RFC 3339 date-times, as JSON documents carry them in `@timestamp`.
#pragma once

#include <string_view>

#include "libtorva/common/time.h"
#include "platform/status.h"

namespace torva::reader::readjson {

// Parses "YYYY-MM-DDTHH:MM:SS", an optional fraction of seconds (1 to 9 digits after "."), and
// "Z" or a "+hh:mm" / "-hh:mm" offset. The result keeps the offset as its zone. Fails with
// `parsing time "<text>": <reason>`.
platform::Result<common::Time> ParseRFC3339(std::string_view text);

// The same parse for the common case of a valid text: true and *out set, or false and *out
// unchanged, with no error built.
bool TryParseRFC3339(std::string_view text, common::Time* out);

}  // namespace torva::reader::readjson
