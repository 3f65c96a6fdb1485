/*
 * Passes each message on from the reader below and cuts from its content the terminator found at
 * the end; content that ends without one goes through whole.
 */
#include "libtorva/reader/strip_newline.h"

namespace torva::reader {

StripNewline::StripNewline(Reader* below, LineTerminator terminator)
    : below_(below), terminator_(terminator) {}

size_t StripNewline::TerminatorLength(std::string_view content, LineTerminator terminator) {
  if (terminator == LineTerminator::kAutoLineEnding) {
    if (!content.ends_with('\n')) return 0;
    return content.ends_with("\r\n") ? 2 : 1;
  }
  if (terminator == LineTerminator::kNextLine && content.ends_with(kNextLineUtf8)) {
    // Decoded text holds U+0085 as two bytes; taking one would leave half a character.
    return kNextLineUtf8.size();
  }
  std::string_view nl = LineTerminatorBytes(terminator);
  return !nl.empty() && content.ends_with(nl) ? nl.size() : 0;
}

platform::Status StripNewline::Next(Message* msg) {
  platform::Status st = below_->Next(msg);
  if (!st.ok()) return st;
  // TerminatorLength is at most the content's size, so the subtraction cannot wrap: "ab\r\n" under
  // kAutoLineEnding goes from 4 bytes to 2.
  msg->content.resize(msg->content.size() - TerminatorLength(msg->content, terminator_));
  return st;
}

}  // namespace torva::reader
