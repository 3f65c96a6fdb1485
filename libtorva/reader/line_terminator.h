// Line terminators of the log input (`line_terminator`), as UTF-8 bytes after decoding.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/status.h"

namespace torva::reader {

enum class LineTerminator : uint8_t {
  kAutoLineEnding = 1,          // "auto": line feed; a carriage return before it is stripped too
  kLineFeed = 2,                // "line_feed"
  kVerticalTab = 3,             // "vertical_tab"
  kFormFeed = 4,                // "form_feed"
  kCarriageReturn = 5,          // "carriage_return"
  kCarriageReturnLineFeed = 6,  // "carriage_return_line_feed"
  kNextLine = 7,                // "next_line"
  kLineSeparator = 8,           // "line_separator"
  kParagraphSeparator = 9,      // "paragraph_separator"
  kNullTerminator = 10,         // "null_terminator"
};

// The terminator for a configured name (exact match); "invalid line terminator: <name>" otherwise.
platform::Result<LineTerminator> ParseLineTerminator(std::string_view name);

// The configured name; empty for a value outside the table.
std::string_view LineTerminatorName(LineTerminator t);

// The terminator's bytes after decoding; empty for a value outside the table. For next_line this
// is the single byte 0x85, the form it takes in text that is passed on undecoded; decoded text
// carries U+0085 as 0xC2 0x85 (NextLineUtf8).
std::string_view LineTerminatorBytes(LineTerminator t);
inline constexpr std::string_view kNextLineUtf8 = "\xC2\x85";

}  // namespace torva::reader
