// GzipJsonBody: the request body of one batch, produced while it is sent.
//
// The body is the gzip stream (default level, no optional header fields) of the JSON text
// "[v0,v1,...]\n", where each value's text comes from an encoder called in order as the sender
// pulls more bytes. Only a small staging buffer and the deflate state are held, never the whole
// compressed or uncompressed body. One object serves any number of bodies in turn.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <functional>
#include <string>

#include "platform/status.h"

namespace vornhttp::http {

// Appends the JSON text of value `index` to `out`. Appending nothing writes null, the form of an
// event without a value. An error ends the body.
using EncodeFn = std::function<platform::Status(size_t index, std::string& out)>;

class GzipJsonBody {
 public:
  GzipJsonBody();
  ~GzipJsonBody();
  GzipJsonBody(const GzipJsonBody&) = delete;
  GzipJsonBody& operator=(const GzipJsonBody&) = delete;

  // Starts the body of `count` values. `encode` must outlive the body.
  void Reset(size_t count, const EncodeFn& encode);

  // Writes up to `cap` (> 0) compressed bytes to `out`; 0 once the body is complete. An encoder
  // error is returned as it is and leaves the body unfinished.
  platform::Result<size_t> Read(char* out, size_t cap);

  // Values handed to the encoder so far in the current body.
  size_t values_encoded() const { return next_; }

 private:
  platform::Status Stage();  // moves the next values' text into staged_

  z_stream zs_{};
  const EncodeFn* encode_ = nullptr;
  std::string staged_;  // uncompressed text waiting for deflate
  size_t staged_pos_ = 0;
  size_t count_ = 0;
  size_t next_ = 0;         // next value to encode
  bool all_staged_ = true;  // the closing "]\n" is in staged_
  bool finished_ = true;    // the gzip trailer has been written
};

}  // namespace vornhttp::http
