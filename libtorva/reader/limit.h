// LimitReader: caps the content of each message at `max_bytes`.
#pragma once

#include <cstddef>

#include "libtorva/reader/reader.h"

namespace torva::reader {

class LimitReader final : public Reader {
 public:
  // Reads from `below`, which must outlive this reader. `max_bytes` is positive.
  LimitReader(Reader* below, size_t max_bytes);
  // A longer content keeps at most its first max_bytes bytes (never half a UTF-8 character) and
  // gains the flag "truncated" under "log.flags". Bytes still counts the whole line, so the file
  // offset moves past the dropped part. Errors are passed on with the message.
  platform::Status Next(Message* msg) override;

  // Where to cut `s` to keep at most `limit` bytes without splitting a UTF-8 sequence that
  // would be complete; bytes that are not UTF-8 are cut at the limit itself.
  static size_t CutPoint(std::string_view s, size_t limit);

 private:
  Reader* below_;
  size_t max_bytes_;
};

}  // namespace torva::reader
