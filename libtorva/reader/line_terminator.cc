/*
 * Translates between terminator values, their configured names and their byte sequences through
 * one constant table. Parsing scans it by name and the other two lookups go by value through Find,
 * so a new terminator needs one row here.
 */
#include "libtorva/reader/line_terminator.h"

#include <array>
#include <string>

namespace torva::reader {
namespace {

struct Entry {
  LineTerminator value;
  std::string_view name;
  std::string_view bytes;
};

// The declared size must equal the number of rows: a missing row would leave a value-initialised
// entry whose empty name matches an empty input in ParseLineTerminator. "auto" and "line_feed"
// share their bytes, so bytes alone do not identify a value.
constexpr std::array<Entry, 10> kTable = {{
    {LineTerminator::kAutoLineEnding, "auto", "\n"},
    {LineTerminator::kLineFeed, "line_feed", "\n"},
    {LineTerminator::kVerticalTab, "vertical_tab", "\v"},
    {LineTerminator::kFormFeed, "form_feed", "\f"},
    {LineTerminator::kCarriageReturn, "carriage_return", "\r"},
    {LineTerminator::kCarriageReturnLineFeed, "carriage_return_line_feed", "\r\n"},
    {LineTerminator::kNextLine, "next_line", "\x85"},
    {LineTerminator::kLineSeparator, "line_separator", "\xE2\x80\xA8"},
    {LineTerminator::kParagraphSeparator, "paragraph_separator", "\xE2\x80\xA9"},
    {LineTerminator::kNullTerminator, "null_terminator", std::string_view("\0", 1)},
}};

const Entry* Find(LineTerminator t) {
  for (const auto& e : kTable) {
    if (e.value == t) return &e;
  }
  return nullptr;
}

}  // namespace

platform::Result<LineTerminator> ParseLineTerminator(std::string_view name) {
  for (const auto& e : kTable) {
    if (e.name == name) return e.value;
  }
  return platform::Status::Invalid("invalid line terminator: " + std::string(name));
}

std::string_view LineTerminatorName(LineTerminator t) {
  const Entry* e = Find(t);
  return e ? e->name : std::string_view();
}

std::string_view LineTerminatorBytes(LineTerminator t) {
  const Entry* e = Find(t);
  return e ? e->bytes : std::string_view();
}

}  // namespace torva::reader
