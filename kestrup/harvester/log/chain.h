// The reader chain of a file harvester, from the file upward: Log, the optional null-byte
// detector, the line reader with the file's encoding, the optional JSON reader, StripNewline, the
// optional multi-line reader and LimitReader. The line reader is bounded by max_bytes, so one line
// never takes much more memory than max_bytes, however long it is.
#pragma once

#include <memory>
#include <vector>

#include "kestrup/harvester/log/config.h"
#include "kestrup/harvester/log/log_file.h"
#include "kestrup/harvester/log/source.h"
#include "libtorva/reader/line_terminator.h"
#include "libtorva/reader/reader.h"
#include "libtorva/reader/readfile/encoding.h"

namespace kestrup::harvester::log {

class Chain {
 public:
  // Reads `source` (which must outlive the chain) from its current position. `config` must
  // outlive the chain too. Fails with the texts of the line reader and the multi-line reader.
  static platform::Result<std::unique_ptr<Chain>> New(
      Source* source, std::unique_ptr<torva::reader::readfile::Encoding> encoding,
      const Config& config);
  // Destroys the readers from the top down, so a reader that waits for a read below in progress
  // still finds the readers below it.
  ~Chain();
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  torva::reader::Reader* top() const { return readers_.back().get(); }
  Log* log() const { return log_.get(); }
  torva::reader::LineTerminator terminator() const { return terminator_; }

 private:
  Chain() = default;

  std::unique_ptr<Log> log_;
  std::unique_ptr<torva::reader::ByteStream> stream_;  // Log, or the null-byte detector over it
  std::vector<std::unique_ptr<torva::reader::Reader>> readers_;  // bottom first
  torva::reader::LineTerminator terminator_ = torva::reader::LineTerminator::kAutoLineEnding;
};

}  // namespace kestrup::harvester::log
