// StripNewline: removes the line terminator from the end of each message's content.
#pragma once

#include "libtorva/reader/line_terminator.h"
#include "libtorva/reader/reader.h"

namespace torva::reader {

class StripNewline final : public Reader {
 public:
  // Reads from `below`, which must outlive this reader.
  StripNewline(Reader* below, LineTerminator terminator);
  // Errors pass unchanged; otherwise the content loses its terminator and Bytes stays as it was.
  platform::Status Next(Message* msg) override;

  // The length of the terminator that ends `content`: for "auto" 2 after a carriage return and line
  // feed, 1 after a lone line feed; for next_line 2 for U+0085 in UTF-8, 1 for the single byte
  // 0x85; for the others the terminator's length when the content ends with it; else 0.
  static size_t TerminatorLength(std::string_view content, LineTerminator terminator);

 private:
  Reader* below_;
  LineTerminator terminator_;
};

}  // namespace torva::reader
