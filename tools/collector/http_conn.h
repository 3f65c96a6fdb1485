// HttpConn: the server side of one HTTP/1.x connection over a connected socket.
//
// Reads request heads and bodies (Content-Length or chunked transfer coding) through one buffer and
// writes plain responses. It exists instead of a general server library because fault tests need
// the socket itself: to count connections and to drop one in the middle of a request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/status.h"

namespace tools::collector {

struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  bool keep_alive = true;
  bool expect_continue = false;

  // The first header of that name (names compare case-insensitively), or nullptr.
  const std::string* Header(std::string_view name) const;
};

class HttpConn {
 public:
  static constexpr size_t kMaxHead = 32 * 1024;

  // Takes ownership of the connected socket `fd` only for reading and writing; closing it is the
  // caller's job.
  explicit HttpConn(int fd);

  // Reads the next request head and prepares its body for ReadBody. NotFound: the peer closed the
  // connection cleanly between requests. Invalid: a malformed or oversized head.
  platform::Status ReadHead(HttpRequest& req);

  // Reads up to `cap` bytes of the current body; 0 once the body has ended.
  platform::Result<size_t> ReadBody(char* buf, size_t cap);

  // Reads and drops what is left of the current body.
  platform::Status DiscardBody();

  // Sends "100 Continue" for a client that waits for it before sending the body.
  platform::Status WriteContinue();

  // Sends a response with the given status and body (no body for 204).
  platform::Status WriteResponse(int status, std::string_view content_type, std::string_view body,
                                 bool keep_alive);

  int fd() const { return fd_; }

 private:
  enum class BodyMode { kNone, kLength, kChunked };

  platform::Result<size_t> Fill();  // reads more bytes into the buffer; 0 at end of stream
  platform::Result<std::string_view> ReadLine();
  platform::Status NextChunk();  // reads a chunk-size line (and the CRLF before it)

  int fd_;
  std::string buf_;
  size_t pos_ = 0;  // unread bytes are buf_[pos_, buf_.size())
  BodyMode mode_ = BodyMode::kNone;
  uint64_t remaining_ = 0;  // bytes left in the body (kLength) or in the chunk (kChunked)
  bool chunk_crlf_pending_ = false;
  bool body_done_ = true;
};

}  // namespace tools::collector
