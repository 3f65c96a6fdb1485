/*
 * Hands reads on unchanged while copying their bytes into a block, and searches the block for four
 * zeros in a row once it holds 16384 bytes. AppendReaders chooses between this and a bare
 * pass-through, so the caller owns a wrapper in both cases and the stream below stays borrowed.
 */
#include "libtorva/reader/readfile/null_detector.h"

#include <algorithm>
#include <cstdio>

namespace torva::reader::readfile {
namespace {

// Hands reads through to a stream it does not own.
class Borrowed final : public reader::ByteStream {
 public:
  explicit Borrowed(reader::ByteStream* s) : s_(s) {}
  platform::Status Read(std::span<char> buf, size_t* n) override { return s_->Read(buf, n); }

 private:
  reader::ByteStream* s_;
};

// Gives "[97 0]" for the bytes 61 00. The cast keeps bytes from 128 up from printing as negative
// numbers.
std::string BytesForm(std::string_view s) {
  std::string out = "[";
  for (size_t i = 0; i < s.size(); ++i) {
    if (i > 0) out += " ";
    out += std::to_string(static_cast<unsigned char>(s[i]));
  }
  return out + "]";
}

}  // namespace

NullByteDetector::NullByteDetector(reader::ByteStream* below, reader::LogFunc log)
    : below_(below), log_(std::move(log)) {}

platform::Status NullByteDetector::Read(std::span<char> buf, size_t* n) {
  if (!started_) {
    started_ = true;
    if (log_) {
      log_(reader::LogLevel::kInfo, "Starting debug reader with a buffer size of " +
                                        std::to_string(kBufferSize) + " and max failures of " +
                                        std::to_string(kMaxFailures));
    }
  }
  *n = 0;
  platform::Status st = below_->Read(buf, n);
  // Copied before the status matters, so bytes that arrive with an error are counted in the
  // offsets too.
  check_.append(buf.data(), std::min(*n, buf.size()));
  if (check_.size() >= kBufferSize) Check();
  return st;
}

void NullByteDetector::Check() {
  if (findings_ < kMaxFailures) {
    static constexpr std::string_view kZeros("\0\0\0\0", 4);
    size_t pos = check_.find(kZeros);
    if (pos != std::string::npos && pos > 0) {
      ++findings_;
      // Up to 100 bytes on either side: a run at 250 gives an excerpt from 150 to 350 and position
      // 100 in it.
      size_t from = pos >= 100 ? pos - 100 : 0;
      std::string_view excerpt = std::string_view(check_).substr(from, pos - from + 100);
      if (log_) {
        log_(reader::LogLevel::kDebug,
             "Matching null byte found at offset " + std::to_string(offset_ + pos) + " (position " +
                 std::to_string(pos - from) + " in surrounding string: " + std::string(excerpt) +
                 ", bytes: " + BytesForm(excerpt));
      }
    }
  }
  // Moves on even after the last allowed finding, so offset_ keeps matching the start of the next
  // block.
  offset_ += static_cast<int64_t>(check_.size());
  check_.clear();
}

std::unique_ptr<reader::ByteStream> AppendReaders(reader::ByteStream* in,
                                                  const std::vector<std::string>& selectors,
                                                  reader::LogFunc log) {
  for (const auto& s : selectors) {
    if (s == "detect_null_bytes" || s == "*") {
      return std::make_unique<NullByteDetector>(in, std::move(log));
    }
  }
  return std::make_unique<Borrowed>(in);
}

}  // namespace torva::reader::readfile
