// GzipJsonBody: the request body of one batch, produced while it is sent.
//
// The body is the gzip stream (level 6, the default level of gzip; no optional header fields) of
// the JSON text "[v0,v1,...]\n", where each value's text comes from an encoder called in order.
// A body whose text is small (kWholeBytes at most, which covers the batches of events of usual
// size) is compressed in one go with libdeflate, about twice as fast as a streaming deflate and
// a little smaller; a larger body is compressed with zlib while the sender pulls it, holding only
// a staging buffer and the deflate state, never the whole text or the whole compressed body. One
// object serves any number of bodies in turn.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/status.h"

namespace vornhttp::http {

// Appends the JSON text of value `index` to `out`. Appending nothing writes null, the form of an
// event without a value. An error ends the body.
using EncodeFn = std::function<platform::Status(size_t index, std::string& out)>;

class GzipJsonBody {
 public:
  // Bodies with at most this much text are compressed whole.
  static constexpr size_t kWholeBytes = 1024 * 1024;

  GzipJsonBody();
  ~GzipJsonBody();
  GzipJsonBody(const GzipJsonBody&) = delete;
  GzipJsonBody& operator=(const GzipJsonBody&) = delete;

  // Starts the body of `count` values. `encode` must outlive the body.
  void Reset(size_t count, const EncodeFn& encode);
  // Hands the body's buffers (its text and its compressed form, up to about twice kWholeBytes)
  // back for other bodies once it has been sent: buffers are held by the bodies being sent, not
  // by every sender that ever sent one. The next Reset takes buffers again.
  void Release();

  // Writes up to `cap` (> 0) compressed bytes to `out`; 0 once the body is complete. An encoder
  // error is returned as it is and leaves the body unfinished.
  platform::Result<size_t> Read(char* out, size_t cap);

  // Values handed to the encoder so far in the current body.
  size_t values_encoded() const { return next_; }

 private:
  enum class Mode { kUndecided, kWhole, kStream };

  // Appends the next values' text to what is left of staged_ until it holds `limit` bytes or
  // everything (then with the closing "]\n").
  platform::Status Stage(size_t limit);
  platform::Status CompressWhole();
  platform::Result<size_t> ReadStream(char* out, size_t cap);

  bool holding_ = false;  // staged_ and compressed_ are this body's, taken from the shared pool
  Mode mode_ = Mode::kUndecided;
  z_stream zs_{};
  bool zs_ready_ = false;
  std::unique_ptr<char[]> compressed_;  // a body compressed whole
  size_t compressed_cap_ = 0;
  size_t compressed_size_ = 0;
  size_t compressed_pos_ = 0;
  const EncodeFn* encode_ = nullptr;
  std::string staged_;  // uncompressed text waiting for deflate
  size_t staged_pos_ = 0;
  size_t count_ = 0;
  size_t next_ = 0;         // next value to encode
  bool all_staged_ = true;  // the closing "]\n" is in staged_
  bool finished_ = true;    // the gzip trailer has been written
};

}  // namespace vornhttp::http
