#include "vornhttp/http/gzip_json_body.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vornhttp::http {

namespace {
constexpr int kLevel = 6;              // gzip's default level
constexpr int kGzipWrapper = 15 + 16;  // window bits 15 with a plain gzip header and trailer
constexpr int kMemLevel = 8;
constexpr size_t kStageBytes = 64 * 1024;

// Things shared by all bodies and kept for the next one: the latest returned is handed out first,
// as it is the likeliest to be in cache. Made once and never destroyed, so it outlives every body.
template <typename T>
class FreeList {
 public:
  std::optional<T> Take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return std::nullopt;
    T item = std::move(free_.back());
    free_.pop_back();
    return item;
  }
  void Give(T item) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(item));
  }

 private:
  std::mutex mu_;
  std::vector<T> free_;
};

// Compressors: a compressor holds several hundred KiB of match-finding tables, and only as many
// bodies are compressed at once as there are cores to do it, not as many as there are bodies (one
// per output worker).
FreeList<libdeflate_compressor*>& Compressors() {
  static auto* list = new FreeList<libdeflate_compressor*>();
  return *list;
}

libdeflate_compressor* TakeCompressor() {
  if (std::optional<libdeflate_compressor*> c = Compressors().Take()) return *c;
  return libdeflate_alloc_compressor(kLevel);
}

// The text and compressed buffers of bodies that are not being sent: as many as bodies were ever
// sent at once, keeping their capacity, so a body of the usual size allocates nothing.
struct BodyBuffers {
  std::string text;
  std::unique_ptr<char[]> compressed;
  size_t compressed_cap = 0;
};

FreeList<BodyBuffers>& Buffers() {
  static auto* list = new FreeList<BodyBuffers>();
  return *list;
}

}  // namespace

GzipJsonBody::GzipJsonBody() = default;

GzipJsonBody::~GzipJsonBody() {
  Release();
  if (zs_ready_) deflateEnd(&zs_);
}

void GzipJsonBody::Release() {
  if (!holding_) return;
  holding_ = false;
  Buffers().Give(
      {std::exchange(staged_, {}), std::move(compressed_), std::exchange(compressed_cap_, 0)});
}

void GzipJsonBody::Reset(size_t count, const EncodeFn& encode) {
  if (!holding_) {
    BodyBuffers b = Buffers().Take().value_or(BodyBuffers{});
    staged_ = std::move(b.text);
    compressed_ = std::move(b.compressed);
    compressed_cap_ = b.compressed_cap;
    holding_ = true;
  }
  mode_ = Mode::kUndecided;
  encode_ = &encode;
  count_ = count;
  next_ = 0;
  staged_.clear();
  staged_.push_back('[');
  staged_pos_ = 0;
  compressed_size_ = 0;
  compressed_pos_ = 0;
  all_staged_ = false;
  finished_ = false;
}

platform::Status GzipJsonBody::Stage(size_t limit) {
  if (staged_pos_ == staged_.size()) {
    staged_.clear();
    staged_pos_ = 0;
  }
  while (staged_.size() < limit && next_ < count_) {
    if (next_ > 0) staged_.push_back(',');
    size_t before = staged_.size();
    platform::Status st = (*encode_)(next_, staged_);
    ++next_;
    if (!st.ok()) return st;
    if (staged_.size() == before) staged_.append("null");
  }
  if (next_ == count_ && !all_staged_) {
    staged_.append("]\n");
    all_staged_ = true;
  }
  return platform::Status::OK();
}

platform::Status GzipJsonBody::CompressWhole() {
  libdeflate_compressor* c = TakeCompressor();
  if (c == nullptr) return platform::Status::Error("gzip compression failed: out of memory");
  const char* text = staged_.data() + staged_pos_;
  const size_t size = staged_.size() - staged_pos_;
  const size_t bound = libdeflate_gzip_compress_bound(c, size);
  if (bound > compressed_cap_) {
    // Not zeroed: only the pages the compressor writes are ever touched.
    compressed_.reset(new char[bound]);
    compressed_cap_ = bound;
  }
  size_t n = libdeflate_gzip_compress(c, text, size, compressed_.get(), bound);
  Compressors().Give(c);
  if (n == 0) return platform::Status::Error("gzip compression failed");
  compressed_size_ = n;
  compressed_pos_ = 0;
  staged_pos_ = staged_.size();
  return platform::Status::OK();
}

platform::Result<size_t> GzipJsonBody::Read(char* out, size_t cap) {
  if (mode_ == Mode::kUndecided) {
    SKARVEL_RETURN_IF_ERROR(Stage(kWholeBytes));
    if (all_staged_) {
      SKARVEL_RETURN_IF_ERROR(CompressWhole());
      mode_ = Mode::kWhole;
    } else {
      // The streaming state (a few hundred KiB) is made only for the first large body.
      if (!zs_ready_) {
        if (deflateInit2(&zs_, kLevel, Z_DEFLATED, kGzipWrapper, kMemLevel, Z_DEFAULT_STRATEGY) !=
            Z_OK) {
          return platform::Status::Error("gzip compression failed: out of memory");
        }
        zs_ready_ = true;
      } else {
        deflateReset(&zs_);
      }
      mode_ = Mode::kStream;
    }
  }
  if (mode_ == Mode::kStream) return ReadStream(out, cap);
  const size_t n = std::min(cap, compressed_size_ - compressed_pos_);
  std::memcpy(out, compressed_.get() + compressed_pos_, n);
  compressed_pos_ += n;
  if (compressed_pos_ == compressed_size_) finished_ = true;
  return n;
}

platform::Result<size_t> GzipJsonBody::ReadStream(char* out, size_t cap) {
  zs_.next_out = reinterpret_cast<Bytef*>(out);
  zs_.avail_out = static_cast<uInt>(cap);
  while (zs_.avail_out > 0 && !finished_) {
    if (staged_pos_ == staged_.size() && !all_staged_) SKARVEL_RETURN_IF_ERROR(Stage(kStageBytes));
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
