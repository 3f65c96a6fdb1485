// A debugging aid between the file and the line reader: passes every read through and reports
// where runs of four zero bytes appear in the stream (a sign of a file preallocated or overwritten
// with zeros).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libtorva/reader/reader.h"

namespace torva::reader::readfile {

class NullByteDetector final : public reader::ByteStream {
 public:
  static constexpr size_t kBufferSize = 16384;
  static constexpr int kMaxFailures = 100;

  // `below` must outlive the detector.
  NullByteDetector(reader::ByteStream* below, reader::LogFunc log);
  platform::Status Read(std::span<char> buf, size_t* n) override;

 private:
  void Check();

  reader::ByteStream* below_;
  reader::LogFunc log_;
  bool started_ = false;
  int findings_ = 0;
  int64_t offset_ = 0;  // stream offset of the first byte of check_
  std::string check_;
};

// The stream the line reader reads: `in` itself, or `in` behind a NullByteDetector when the
// logging selectors hold "detect_null_bytes" or "*". `in` must outlive the result.
std::unique_ptr<reader::ByteStream> AppendReaders(reader::ByteStream* in,
                                                  const std::vector<std::string>& selectors,
                                                  reader::LogFunc log);

}  // namespace torva::reader::readfile
