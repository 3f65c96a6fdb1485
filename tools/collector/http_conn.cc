/*
 * Parses HTTP/1.x requests from a connected socket and writes complete responses back. ReadHead
 * cuts one request head out of a buffer that Fill tops up from the socket, then sets the body
 * state that ReadBody consumes; for chunked bodies ReadBody calls NextChunk between chunks. Bytes
 * received beyond the head stay buffered at pos_ and are handed out before the socket is read
 * again. A body has to be read or discarded to its end before the next ReadHead, or its leftover
 * bytes would be parsed as a head. Writes do not touch this state.
 */
#include "tools/collector/http_conn.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace tools::collector {

namespace {

constexpr size_t kMaxLine = 8 * 1024;
constexpr size_t kReadStep = 64 * 1024;

// The size test has to come first, because this form of std::equal reads as many characters from b
// as a holds. Setting bit 0x20 folds ASCII letter case: 'C' (0x43) and 'c' (0x63) both become
// 0x63.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// Compares whole list items, not substrings: "close" is found in "foo, Close" but not in "closed".
bool ContainsTokenIgnoreCase(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    // The status line needs some phrase for codes without an entry, such as 418.
    default:
      return "Status";
  }
}

// send may take only part of the data, so the view shrinks by what went out until nothing is left.
// MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
platform::Status SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Status::FromErrno("send", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return platform::Status::OK();
}

}  // namespace

const std::string* HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return &v;
  }
  return nullptr;
}

HttpConn::HttpConn(int fd) : fd_(fd) {}

// Drops consumed bytes before reading, so pos_ may go back to 0 and views into buf_ become
// invalid. Callers must keep positions relative to pos_ across this call.
platform::Result<size_t> HttpConn::Fill() {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > kReadStep) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t old = buf_.size();
  // The buffer is grown, filled in place and cut back to what arrived. After an error or end of
  // stream it has its old length again, so no filler bytes count as unread.
  buf_.resize(old + kReadStep);
  ssize_t n;
  do {
    n = ::recv(fd_, buf_.data() + old, kReadStep, 0);
  } while (n < 0 && errno == EINTR);
  buf_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
  if (n < 0) return platform::Status::FromErrno("recv", errno);
  return static_cast<size_t>(n);
}

// The returned view excludes the CRLF and points into buf_, so it is good only until the next
// Fill, which a further ReadLine may trigger.
platform::Result<std::string_view> HttpConn::ReadLine() {
  size_t searched = pos_;
  for (;;) {
    size_t eol = buf_.find("\r\n", searched);
    if (eol != std::string::npos) {
      std::string_view line(buf_.data() + pos_, eol - pos_);
      pos_ = eol + 2;
      return line;
    }
    if (buf_.size() - pos_ > kMaxLine) return platform::Status::Invalid("line too long");
    // The last byte is searched again because it may be a '\r' whose '\n' has yet to arrive. With
    // the 5 unread bytes "1a;x\r" the search resumes at offset 4, kept relative to pos_ because
    // Fill may shift the data.
    searched = buf_.size() > pos_ ? buf_.size() - 1 : pos_;
    size_t offset = searched - pos_;
    SKARVEL_ASSIGN_OR_RETURN(size_t n, Fill());
    searched = pos_ + offset;
    if (n == 0) return platform::Status::Invalid("connection closed inside a line");
  }
}

platform::Status HttpConn::ReadHead(HttpRequest& req) {
  req = HttpRequest{};
  size_t end;
  for (;;) {
    end = buf_.find("\r\n\r\n", pos_);
    if (end != std::string::npos) break;
    if (buf_.size() - pos_ > kMaxHead) return platform::Status::Invalid("request head too large");
    size_t before = buf_.size() - pos_;
    SKARVEL_ASSIGN_OR_RETURN(size_t n, Fill());
    // End of stream with nothing unread is a normal close between requests; with part of a head
    // buffered it is an error.
    if (n == 0) {
      if (before == 0) return platform::Status::NotFound("connection closed");
      return platform::Status::Invalid("connection closed inside a request head");
    }
  }
  // These views into buf_ stay valid because nothing below calls Fill.
  std::string_view head(buf_.data() + pos_, end - pos_);
  std::string_view request_line = head.substr(0, head.find("\r\n"));
  // For "GET /a HTTP/1.1" the first space is at 3 and the last at 6, which gives the target "/a".
  // With a single space both searches find the same one and the line is rejected.
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) {
    return platform::Status::Invalid("malformed request line");
  }
  req.method = std::string(request_line.substr(0, sp1));
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = request_line.substr(sp2 + 1);
  if (version == "HTTP/1.0") {
    req.keep_alive = false;
  } else if (version != "HTTP/1.1") {
    return platform::Status::Invalid("unsupported HTTP version");
  }
  std::string_view rest =
      request_line.size() < head.size() ? head.substr(request_line.size() + 2) : "";
  while (!rest.empty()) {
    size_t eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? "" : rest.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return platform::Status::Invalid("malformed header line");
    }
    req.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(Trim(line.substr(colon + 1))));
  }
  pos_ = end + 4;

  // The header overrides the default set by the version: persistent for 1.1, closing for 1.0.
  if (const std::string* c = req.Header("Connection")) {
    if (ContainsTokenIgnoreCase(*c, "close")) req.keep_alive = false;
    if (ContainsTokenIgnoreCase(*c, "keep-alive")) req.keep_alive = true;
  }
  if (const std::string* e = req.Header("Expect")) {
    req.expect_continue = EqualsIgnoreCase(*e, "100-continue");
  }
  body_done_ = false;
  chunk_crlf_pending_ = false;
  remaining_ = 0;
  // Transfer-Encoding is looked at first, so Content-Length is ignored when both are present.
  if (const std::string* te = req.Header("Transfer-Encoding")) {
    if (!ContainsTokenIgnoreCase(*te, "chunked")) {
      return platform::Status::Invalid("unsupported transfer coding");
    }
    mode_ = BodyMode::kChunked;
  } else if (const std::string* cl = req.Header("Content-Length")) {
    uint64_t len = 0;
    auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), len);
    // The whole value must be digits: "12a" stops early, and "-1", an empty value or one beyond 64
    // bits gives an error code.
    if (ec != std::errc() || p != cl->data() + cl->size()) {
      return platform::Status::Invalid("malformed Content-Length");
    }
    mode_ = BodyMode::kLength;
    remaining_ = len;
    body_done_ = len == 0;
  } else {
    mode_ = BodyMode::kNone;
    body_done_ = true;
  }
  return platform::Status::OK();
}

platform::Status HttpConn::NextChunk() {
  // The CRLF that ends a chunk's data is read here, on the way to the next size line, because the
  // data itself is still unread when its size is parsed.
  if (chunk_crlf_pending_) {
    SKARVEL_ASSIGN_OR_RETURN(std::string_view crlf, ReadLine());
    if (!crlf.empty()) return platform::Status::Invalid("malformed chunk end");
    chunk_crlf_pending_ = false;
  }
  SKARVEL_ASSIGN_OR_RETURN(std::string_view line, ReadLine());
  // Anything after ';' is a chunk extension and is ignored: "1a;x=y" yields 0x1a, or 26 bytes.
  std::string_view digits = Trim(line.substr(0, line.find(';')));
  uint64_t size = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
    return platform::Status::Invalid("malformed chunk size");
  }
  if (size == 0) {
    for (;;) {  // trailer fields up to the empty line
      SKARVEL_ASSIGN_OR_RETURN(std::string_view trailer, ReadLine());
      if (trailer.empty()) break;
    }
    body_done_ = true;
    return platform::Status::OK();
  }
  remaining_ = size;
  chunk_crlf_pending_ = true;
  return platform::Status::OK();
}

// May return less than cap, so callers loop until 0. cap must be above 0, since a result of 0
// means the end of the body.
platform::Result<size_t> HttpConn::ReadBody(char* buf, size_t cap) {
  while (!body_done_) {
    if (mode_ == BodyMode::kChunked && remaining_ == 0) {
      SKARVEL_RETURN_IF_ERROR(NextChunk());
      continue;
    }
    // Bounded by remaining_, so a read cannot run into the next chunk header or request. With 10
    // bytes left and a cap of 4, full reads return 4, 4 and 2.
    size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, cap));
    size_t got;
    if (pos_ < buf_.size()) {
      got = std::min(want, buf_.size() - pos_);
      std::memcpy(buf, buf_.data() + pos_, got);
      pos_ += got;
    } else {
      ssize_t n;
      do {
        // Once the buffer is empty, body bytes go straight to the caller without a copy through
        // buf_.
        n = ::recv(fd_, buf, want, 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return platform::Status::FromErrno("recv", errno);
      if (n == 0) return platform::Status::Invalid("connection closed inside a request body");
      got = static_cast<size_t>(n);
    }
    remaining_ -= got;
    // A chunked body is not done at this point; only the zero-size chunk read by NextChunk ends
    // it.
    if (mode_ == BodyMode::kLength && remaining_ == 0) body_done_ = true;
    return got;
  }
  return size_t{0};
}

platform::Status HttpConn::DiscardBody() {
  char scratch[16 * 1024];
  for (;;) {
    SKARVEL_ASSIGN_OR_RETURN(size_t n, ReadBody(scratch, sizeof scratch));
    if (n == 0) return platform::Status::OK();
  }
}

platform::Status HttpConn::WriteContinue() { return SendAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n"); }

platform::Status HttpConn::WriteResponse(int status, std::string_view content_type,
                                         std::string_view body, bool keep_alive) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  // A 204 response has no body, so neither the body nor the headers describing it are sent.
  if (status != 204) {
    if (!content_type.empty()) {
      out += "Content-Type: ";
      out += content_type;
      out += "\r\n";
    }
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (status != 204) out += body;
  return SendAll(fd_, out);
}

}  // namespace tools::collector
