#include "tools/collector/gunzip.h"

#include <string>

namespace tools::collector {

namespace {
constexpr int kGzipOnly = 15 + 16;  // window bits 15, gzip wrapper required
constexpr size_t kStep = 64 * 1024;
}  // namespace

GzipDecoder::GzipDecoder(size_t max_output) : max_output_(max_output) {
  inflateInit2(&zs_, kGzipOnly);
}

GzipDecoder::~GzipDecoder() { inflateEnd(&zs_); }

void GzipDecoder::Reset() {
  inflateReset(&zs_);
  produced_ = 0;
  member_open_ = false;
  any_member_ = false;
}

platform::Status GzipDecoder::Feed(std::string_view in, std::string& out) {
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs_.avail_in = static_cast<uInt>(in.size());
  while (zs_.avail_in > 0) {
    member_open_ = true;
    size_t old = out.size();
    out.resize(old + kStep);
    zs_.next_out = reinterpret_cast<Bytef*>(out.data() + old);
    zs_.avail_out = static_cast<uInt>(kStep);
    int rc = inflate(&zs_, Z_NO_FLUSH);
    size_t got = kStep - zs_.avail_out;
    out.resize(old + got);
    produced_ += got;
    if (produced_ > max_output_) {
      return platform::Status::Invalid("decompressed body exceeds " + std::to_string(max_output_) +
                                       " bytes");
    }
    if (rc == Z_STREAM_END) {
      member_open_ = false;
      any_member_ = true;
      inflateReset(&zs_);
      continue;
    }
    if (rc == Z_BUF_ERROR && got == 0) {
      return platform::Status::Invalid("invalid gzip body: no progress");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return platform::Status::Invalid(std::string("invalid gzip body: ") +
                                       (zs_.msg != nullptr ? zs_.msg : "corrupt data"));
    }
  }
  return platform::Status::OK();
}

platform::Status GzipDecoder::Finish() const {
  if (member_open_) return platform::Status::Invalid("invalid gzip body: truncated");
  if (!any_member_) return platform::Status::Invalid("invalid gzip body: empty");
  return platform::Status::OK();
}

}  // namespace tools::collector
