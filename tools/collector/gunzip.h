// GzipDecoder: a streaming gzip (RFC 1952) decompressor for request bodies.
//
// Feed the compressed body in pieces of any size; decompressed bytes are appended to the caller's
// string. Concatenated gzip members decode as one stream, the way `gzip -d` reads them. The output
// is bounded: a body that would decompress past `max_output` bytes fails instead of exhausting
// memory.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace tools::collector {

class GzipDecoder {
 public:
  explicit GzipDecoder(size_t max_output);
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Starts a new body; the decoder can be reused for any number of bodies.
  void Reset();

  // Decompresses `in`, appending to `out`. Fails on corrupt data, on bytes after the end of a
  // member that do not start another member, and when `out` grew past the limit during this body.
  platform::Status Feed(std::string_view in, std::string& out);

  // Checks that the body ended at the end of a gzip member (an empty body is an error as well).
  platform::Status Finish() const;

 private:
  z_stream zs_{};
  size_t max_output_;
  size_t produced_ = 0;
  bool member_open_ = false;  // inside a member that has not reached its end
  bool any_member_ = false;   // at least one member completed
};

}  // namespace tools::collector
