// LineReader: the bottom of the reader chain. Reads a byte stream in blocks, splits it at the line
// terminator (searched in the file's encoding) and decodes each line to UTF-8, counting exactly
// how many raw bytes every line took.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libtorva/reader/line_terminator.h"
#include "libtorva/reader/reader.h"
#include "libtorva/reader/readfile/encoding.h"

namespace torva::reader::readfile {

class LineReader {
 public:
  // `stream` must outlive the reader. Fails with "unknown line terminator: <value>" for a value
  // outside the table, or when the terminator has no form in the encoding.
  static platform::Result<std::unique_ptr<LineReader>> New(reader::ByteStream* stream,
                                                           std::unique_ptr<Encoding> encoding,
                                                           size_t buffer_size,
                                                           reader::LineTerminator terminator,
                                                           reader::LogFunc log = nullptr);

  // Stores the next complete line (terminator included, decoded to UTF-8) in *line and its raw
  // byte count in *bytes. A line whose terminator has not been read yet is never returned: the
  // stream's error (EndOfFile() at the end of the data, or "No more bytes" for an empty read) is
  // returned instead, and the bytes read so far stay buffered for the next call.
  platform::Status Next(std::string* line, int64_t* bytes);

 private:
  LineReader(reader::ByteStream* stream, std::unique_ptr<Encoding> encoding, size_t buffer_size,
             std::string nl, std::string decoded_nl, reader::LogFunc log);

  // Finds the next terminator at or after in_offset_ (relative to begin_), reading as needed.
  // Stores its position relative to begin_.
  platform::Status Advance(size_t* found);
  size_t Search(size_t from) const;
  platform::Status Fill();
  void Log(reader::LogLevel level, const std::string& msg) const {
    if (log_) log_(level, msg);
  }

  reader::ByteStream* stream_;
  std::unique_ptr<Encoding> encoding_;
  size_t buffer_size_;
  std::string nl_;          // the terminator in the file's encoding
  std::string decoded_nl_;  // the terminator after decoding
  size_t unit_;             // terminators sit at multiples of this from a line's start
  reader::LogFunc log_;

  std::vector<char> in_;  // raw bytes in [begin_, end_)
  size_t begin_ = 0, end_ = 0;
  size_t in_offset_ = 0;  // where the next search starts, relative to begin_
  std::string out_;       // decoded bytes of the current line
  int64_t byte_count_ = 0;
};

// The reader at the bottom of every chain: each line becomes a Message stamped with the read time,
// with U+FEFF (byte-order marks) removed from both ends of the content; Bytes stays the raw count.
class EncodeReader final : public reader::Reader {
 public:
  explicit EncodeReader(std::unique_ptr<LineReader> lines) : lines_(std::move(lines)) {}
  platform::Status Next(reader::Message* msg) override;

 private:
  std::unique_ptr<LineReader> lines_;
};

}  // namespace torva::reader::readfile
