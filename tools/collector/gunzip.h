// GzipDecoder: a gzip (RFC 1952) decompressor for request bodies.
//
// Feed the compressed body in pieces of any size, then Finish decompresses it in one go (with
// libdeflate, two to three times as fast as a streaming inflate; a request body is small enough
// to hold). Concatenated gzip members decode as one stream, the way `gzip -d` reads them. The
// output is bounded: a body that would decompress past `max_output` bytes fails instead of
// exhausting memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/status.h"

struct libdeflate_decompressor;

namespace tools::collector {

class GzipDecoder {
 public:
  explicit GzipDecoder(size_t max_output);
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Starts a new body; the decoder can be reused for any number of bodies.
  void Reset();

  // Takes the next piece of the compressed body. Fails once the body is larger than any body
  // within the limit can be.
  platform::Status Feed(std::string_view in);

  // Decompresses the body, appending to `out`. Fails on an empty body, corrupt or truncated data,
  // bytes after the end of a member that do not start another member, and output past the limit.
  platform::Status Finish(std::string& out);

 private:
  libdeflate_decompressor* d_;
  size_t max_output_;
  std::string in_;
};

}  // namespace tools::collector
