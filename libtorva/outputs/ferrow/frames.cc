/*
 * Builds and parses the byte frames of the batch protocol. Each event is encoded between Begin and
 * Finish (or Abandon), then Renumber hands out a run of finished frames that WindowWriter::Build
 * puts behind a window header, compressed or not. Lengths start as zeros and are patched in place
 * once known. TakeAck handles the opposite direction, taking one acknowledgement at a time off the
 * received bytes.
 */
#include "libtorva/outputs/ferrow/frames.h"

#include <libdeflate.h>

#include <cstring>

namespace torva::outputs::ferrow {

using platform::Status;

void PutUint32(std::string* out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out->append(b, 4);
}

uint32_t GetUint32(const char* p) {
  // Plain char may be signed, so the bytes are read as unsigned to keep values from 0x80 up
  // intact.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

namespace {
void SetUint32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}
}  // namespace

void DataFrames::Clear() {
  buf_.clear();
  offsets_.clear();
  open_ = std::string::npos;
}

std::string* DataFrames::Begin() {
  open_ = buf_.size();
  buf_.push_back(kVersion);
  buf_.push_back(kJsonType);
  // Room for the sequence number at offset 2 and the length at offset 6, which Renumber and Finish
  // overwrite.
  buf_.append(8, '\0');
  return &buf_;
}

void DataFrames::Finish() {
  // A frame begun at 0 with a 25-byte document leaves 35 bytes in the buffer: 35 - 0 - 10 = 25.
  const size_t len = buf_.size() - open_ - kDataHeaderSize;
  SetUint32(buf_.data() + open_ + 6, static_cast<uint32_t>(len));
  offsets_.push_back(open_);
  open_ = std::string::npos;
}

void DataFrames::Abandon() {
  buf_.resize(open_);
  open_ = std::string::npos;
}

// Needs first + n within the finished frames and no frame open, because the last frame is taken to
// reach the end of the buffer. The view points into that buffer, so it must be used before the
// buffer changes.
std::string_view DataFrames::Renumber(size_t first, size_t n) {
  if (n == 0) return {};
  for (size_t i = 0; i < n; ++i) {
    SetUint32(buf_.data() + offsets_[first + i] + 2, static_cast<uint32_t>(i + 1));
  }
  const size_t begin = offsets_[first];
  const size_t end = first + n < offsets_.size() ? offsets_[first + n] : buf_.size();
  return std::string_view(buf_).substr(begin, end - begin);
}

std::string_view DataFrames::Document(size_t i) const {
  const size_t start = offsets_[i];
  const size_t len = GetUint32(buf_.data() + start + 6);
  return std::string_view(buf_).substr(start + kDataHeaderSize, len);
}

WindowWriter::~WindowWriter() {
  if (compressor_ != nullptr) libdeflate_free_compressor(compressor_);
}

Status WindowWriter::Build(uint32_t count, std::string_view frames, int level, std::string* out) {
  out->clear();
  out->push_back(kVersion);
  out->push_back(kWindowType);
  PutUint32(out, count);
  if (level <= 0) {
    out->append(frames);
    return Status::OK();
  }
  if (compressor_ == nullptr || compressor_level_ != level) {
    if (compressor_ != nullptr) libdeflate_free_compressor(compressor_);
    compressor_ = libdeflate_alloc_compressor(level);
    compressor_level_ = level;
    if (compressor_ == nullptr) return Status::Error("cannot allocate a zlib compressor");
  }
  const size_t header = out->size();
  out->push_back(kVersion);
  out->push_back(kCompressedType);
  out->append(4, '\0');
  // The bound covers the worst case for this input size; the string is cut to the real length
  // afterwards.
  const size_t bound = libdeflate_zlib_compress_bound(compressor_, frames.size());
  out->resize(header + 6 + bound);
  const size_t n = libdeflate_zlib_compress(compressor_, frames.data(), frames.size(),
                                            out->data() + header + 6, bound);
  if (n == 0) return Status::Error("zlib compression failed");
  out->resize(header + 6 + n);
  SetUint32(out->data() + header + 2, static_cast<uint32_t>(n));
  return Status::OK();
}

platform::Result<int64_t> TakeAck(std::string* in) {
  if (in->size() < 2) return int64_t{-1};
  // Two bytes are enough to reject a wrong frame without waiting for the other four.
  if ((*in)[0] != kVersion || (*in)[1] != kAckType) return Status::Error("pennrow protocol error");
  if (in->size() < kAckSize) return int64_t{-1};
  const int64_t seq = GetUint32(in->data() + 2);
  in->erase(0, kAckSize);
  return seq;
}

}  // namespace torva::outputs::ferrow
