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
  // Extra bytes kept of a cut line beyond max_bytes: room for the longest terminator and for a
  // reader above that cuts at max_bytes without splitting a character, so that it keeps exactly
  // what it would keep of the whole line.
  static constexpr size_t kCutSlack = 16;

  // `stream` must outlive the reader. Fails with "unknown line terminator: <value>" for a value
  // outside the table, or when the terminator has no form in the encoding.
  //
  // `max_bytes` (0: no bound) bounds the memory one line may take: a line whose decoded text grows
  // beyond max_bytes + kCutSlack keeps only that much of its start, the rest is read, counted in
  // its byte count and dropped, and Next reports it as truncated. Lines within the bound come out
  // exactly as without it.
  static platform::Result<std::unique_ptr<LineReader>> New(
      reader::ByteStream* stream, std::unique_ptr<Encoding> encoding, size_t buffer_size,
      reader::LineTerminator terminator, reader::LogFunc log = nullptr, size_t max_bytes = 0);

  // Stores the next complete line (terminator included, decoded to UTF-8) in *line and its raw
  // byte count in *bytes. A line whose terminator has not been read yet is never returned: the
  // stream's error (EndOfFile() at the end of the data, or "No more bytes" for an empty read) is
  // returned instead, and the bytes read so far stay buffered (or, past the bound, counted) for
  // the next call. *truncated (when given) tells whether the line was cut: its text is then the
  // kept start without a terminator, and *bytes still counts the whole line.
  platform::Status Next(std::string* line, int64_t* bytes, bool* truncated = nullptr);

  // Buffer space the reader holds, raw and decoded: with a bound, about max_bytes plus a few
  // reads' worth at most, whatever the line length.
  size_t MemoryHeld() const { return in_.capacity() + out_.capacity(); }

 private:
  LineReader(reader::ByteStream* stream, std::unique_ptr<Encoding> encoding, size_t buffer_size,
             std::string nl, std::string decoded_nl, reader::LineTerminator terminator,
             reader::LogFunc log, size_t max_bytes);

  // Finds the next terminator at or after in_offset_ (relative to begin_), reading as needed.
  // Stores its position relative to begin_.
  platform::Status Advance(size_t* found);
  size_t Search(size_t from) const;
  platform::Status Fill();
  // With a bound, takes the buffered bytes of a line still without its terminator out of the
  // buffer (all but the few that may start a terminator): decoded into out_ while the kept text
  // is below the bound, counted and dropped once it is reached.
  void Spill();
  // Moves begin_ (and the search position with it) past `n` bytes of the current line.
  void Consume(size_t n);
  void Log(reader::LogLevel level, const std::string& msg) const {
    if (log_) log_(level, msg);
  }

  reader::ByteStream* stream_;
  std::unique_ptr<Encoding> encoding_;
  size_t buffer_size_;
  std::string nl_;          // the terminator in the file's encoding
  std::string decoded_nl_;  // the terminator after decoding
  size_t unit_;             // terminators sit at multiples of this from a line's start
  reader::LineTerminator terminator_;
  reader::LogFunc log_;

  std::vector<char> in_;  // raw bytes in [begin_, end_)
  size_t begin_ = 0, end_ = 0;
  size_t in_offset_ = 0;  // where the next search starts, relative to begin_
  std::string out_;       // decoded bytes of the current line
  int64_t byte_count_ = 0;

  // The bound on one line's text (0: none), the text kept of a longer line, and the buffered
  // bytes of an unfinished line that make Spill run.
  size_t max_bytes_ = 0;
  size_t max_line_ = 0;
  size_t spill_at_ = 0;
  bool cut_ = false;  // the current line reached the bound: its further bytes are only counted
};

// The reader at the bottom of every chain: each line becomes a Message stamped with the read time,
// with U+FEFF (byte-order marks) removed from both ends of the content; Bytes stays the raw count,
// and `truncated` is set for a line the line reader cut.
class EncodeReader final : public reader::Reader {
 public:
  explicit EncodeReader(std::unique_ptr<LineReader> lines) : lines_(std::move(lines)) {}
  platform::Status Next(reader::Message* msg) override;

 private:
  std::unique_ptr<LineReader> lines_;
};

}  // namespace torva::reader::readfile
