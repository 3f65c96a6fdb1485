#include "vornhttp/http/gzip_json_body.h"

namespace vornhttp::http {

namespace {
constexpr int kGzipWrapper = 15 + 16;  // window bits 15 with a plain gzip header and trailer
constexpr int kMemLevel = 8;
constexpr size_t kStageBytes = 64 * 1024;
}  // namespace

GzipJsonBody::GzipJsonBody() {
  deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWrapper, kMemLevel,
               Z_DEFAULT_STRATEGY);
  staged_.reserve(2 * kStageBytes);
}

GzipJsonBody::~GzipJsonBody() { deflateEnd(&zs_); }

void GzipJsonBody::Reset(size_t count, const EncodeFn& encode) {
  deflateReset(&zs_);
  encode_ = &encode;
  count_ = count;
  next_ = 0;
  staged_.clear();
  staged_.push_back('[');
  staged_pos_ = 0;
  all_staged_ = false;
  finished_ = false;
}

platform::Status GzipJsonBody::Stage() {
  staged_.clear();
  staged_pos_ = 0;
  while (staged_.size() < kStageBytes && next_ < count_) {
    if (next_ > 0) staged_.push_back(',');
    size_t before = staged_.size();
    platform::Status st = (*encode_)(next_, staged_);
    ++next_;
    if (!st.ok()) return st;
    if (staged_.size() == before) staged_.append("null");
  }
  if (next_ == count_) {
    staged_.append("]\n");
    all_staged_ = true;
  }
  return platform::Status::OK();
}

platform::Result<size_t> GzipJsonBody::Read(char* out, size_t cap) {
  zs_.next_out = reinterpret_cast<Bytef*>(out);
  zs_.avail_out = static_cast<uInt>(cap);
  while (zs_.avail_out > 0 && !finished_) {
    if (staged_pos_ == staged_.size() && !all_staged_) SKARVEL_RETURN_IF_ERROR(Stage());
    bool last = all_staged_;
    zs_.next_in = reinterpret_cast<Bytef*>(staged_.data() + staged_pos_);
    zs_.avail_in = static_cast<uInt>(staged_.size() - staged_pos_);
    int rc = deflate(&zs_, last ? Z_FINISH : Z_NO_FLUSH);
    staged_pos_ = staged_.size() - zs_.avail_in;
    if (rc == Z_STREAM_END) {
      finished_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return platform::Status::Error("gzip compression failed");
    }
  }
  return cap - zs_.avail_out;
}

}  // namespace vornhttp::http
