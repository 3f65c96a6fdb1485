/*
 * Collects a compressed body in memory and unpacks it member by member with libdeflate. Reset,
 * Feed for each piece, then Finish is the order for one body; Finish leaves the input in place, so
 * the next body needs a Reset first. libdeflate needs the whole output buffer up front, so most of
 * the work is choosing its size within the limit.
 */
#include "tools/collector/gunzip.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace tools::collector {

namespace {
// Compressed data can be a little larger than what it holds (stored blocks, headers).
constexpr size_t kCompressedSlack = 64 * 1024;

platform::Status TooLarge(size_t max_output) {
  return platform::Status::Invalid("decompressed body exceeds " + std::to_string(max_output) +
                                   " bytes");
}
}  // namespace

GzipDecoder::GzipDecoder(size_t max_output)
    : d_(libdeflate_alloc_decompressor()), max_output_(max_output) {}

GzipDecoder::~GzipDecoder() { libdeflate_free_decompressor(d_); }

void GzipDecoder::Reset() { in_.clear(); }

platform::Status GzipDecoder::Feed(std::string_view in) {
  // Checked before appending, so the buffered input itself stays bounded.
  if (in_.size() + in.size() > max_output_ + kCompressedSlack) return TooLarge(max_output_);
  in_.append(in);
  return platform::Status::OK();
}

platform::Status GzipDecoder::Finish(std::string& out) {
  if (d_ == nullptr) return platform::Status::Error("gzip decoder: out of memory");
  if (in_.empty()) return platform::Status::Invalid("invalid gzip body: empty");
  // The caller's string may already hold data; every failure cuts it back to this length.
  const size_t base = out.size();
  size_t pos = 0;
  while (pos < in_.size()) {
    if (in_.size() - pos < 2 || static_cast<unsigned char>(in_[pos]) != 0x1f ||
        static_cast<unsigned char>(in_[pos + 1]) != 0x8b) {
      out.resize(base);
      return platform::Status::Invalid("invalid gzip body: not a gzip member");
    }
    // The last member's trailer tells its size exactly; a guess serves the others and grows.
    const size_t left = max_output_ - (out.size() - base);
    // The last four bytes hold the unpacked size, lowest byte first: 2c 01 00 00 means 300.
    size_t room = 0;
    if (in_.size() >= 4) {
      const auto* t = reinterpret_cast<const unsigned char*>(in_.data() + in_.size() - 4);
      room = static_cast<size_t>(t[0]) | static_cast<size_t>(t[1]) << 8 |
             static_cast<size_t>(t[2]) << 16 | static_cast<size_t>(t[3]) << 24;
    }
    // Deflate expands at most about 1032 times: a larger claim is a damaged trailer.
    room = std::min(room, 1032 * (in_.size() - pos) + 4096);
    // With 1000 bytes left, the first guess lies between 8096 and 1036096 bytes.
    room = std::max(room, 4 * (in_.size() - pos) + 4096);
    for (;;) {
      const size_t cap = std::min(room, left);
      const size_t at = out.size();
      out.resize(at + cap);
      size_t used_in = 0;
      size_t produced = 0;
      libdeflate_result r = libdeflate_gzip_decompress_ex(
          d_, in_.data() + pos, in_.size() - pos, out.data() + at, cap, &used_in, &produced);
      if (r == LIBDEFLATE_SUCCESS) {
        out.resize(at + produced);
        // Moves to the byte after this member, where another member or the end must follow.
        pos += used_in;
        break;
      }
      out.resize(at);
      if (r != LIBDEFLATE_INSUFFICIENT_SPACE) {
        out.resize(base);
        return platform::Status::Invalid("invalid gzip body: corrupt or truncated data");
      }
      // The full remaining allowance was offered and did not suffice, so the limit is exceeded.
      // Otherwise the member is retried from its start with twice the room.
      if (cap == left) {
        out.resize(base);
        return TooLarge(max_output_);
      }
      room = 2 * cap;
    }
  }
  return platform::Status::OK();
}

}  // namespace tools::collector
