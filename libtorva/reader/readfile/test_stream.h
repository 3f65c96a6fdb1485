// Byte streams for tests: data served in chunks of chosen sizes, growing like a file being written.
#pragma once

#include <algorithm>
#include <deque>
#include <string>

#include "libtorva/reader/reader.h"

namespace torva::reader::readfile::testing {

// Serves `data` at most `max_read` bytes per read; at the end of what was written so far it
// returns EndOfFile(). More can be written at any time. A queued error is returned once, with the
// bytes of that read.
class MemoryStream : public reader::SeekableStream {
 public:
  explicit MemoryStream(std::string data = "", size_t max_read = SIZE_MAX)
      : data_(std::move(data)), max_read_(max_read) {}

  void Write(std::string_view more) { data_.append(more); }
  void FailNextRead(platform::Status err) { errors_.push_back(std::move(err)); }
  size_t position() const { return pos_; }

  platform::Status Read(std::span<char> buf, size_t* n) override {
    size_t k = std::min({buf.size(), max_read_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf.data());
    pos_ += k;
    *n = k;
    if (!errors_.empty()) {
      platform::Status e = errors_.front();
      errors_.pop_front();
      return e;
    }
    return k == 0 ? reader::EndOfFile() : platform::Status::OK();
  }

  platform::Result<int64_t> Seek(int64_t offset, reader::Whence whence) override {
    int64_t base = whence == reader::Whence::kStart     ? 0
                   : whence == reader::Whence::kCurrent ? static_cast<int64_t>(pos_)
                                                        : static_cast<int64_t>(data_.size());
    int64_t target = base + offset;
    if (target < 0) return platform::Status::Invalid("negative position");
    pos_ = static_cast<size_t>(target);
    return target;
  }

 private:
  std::string data_;
  size_t max_read_;
  size_t pos_ = 0;
  std::deque<platform::Status> errors_;
};

// The same without Seek, as a pipe would be.
class PipeStream final : public reader::ByteStream {
 public:
  explicit PipeStream(std::string data) : inner_(std::move(data)) {}
  platform::Status Read(std::span<char> buf, size_t* n) override { return inner_.Read(buf, n); }

 private:
  MemoryStream inner_;
};

}  // namespace torva::reader::readfile::testing
