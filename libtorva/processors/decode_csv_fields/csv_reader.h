// Reads the first record of a CSV text (RFC 4180 quoting) with lax quoting: a quote may stand
// inside an unquoted field, and a lone quote inside a quoted field is kept as part of the field.
// Line ends are "\n" or "\r\n"; a quoted field may span lines (its line ends are kept, as "\n");
// empty lines before the record are skipped; whatever follows the first record is not read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace torva::processors::decode_csv_fields {

// Number of characters of a UTF-8 text; each byte that is not part of a valid sequence counts as
// one.
size_t CharacterCount(std::string_view text);

// `separator` is one character in UTF-8 (or empty: none). `trim_leading_space` drops white space
// (Unicode's) at the start of each field, before a quote is looked for. Fails with "invalid field
// delimiter" when the separator is empty, not a valid character, a quote, "\r" or "\n", and with
// "no record in text" when the text holds only line ends or nothing.
platform::Result<std::vector<std::string>> ReadFirstRecord(std::string_view text,
                                                           std::string_view separator,
                                                           bool trim_leading_space);

}  // namespace torva::processors::decode_csv_fields
