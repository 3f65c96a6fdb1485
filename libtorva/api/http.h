// The small HTTP/1.x protocol surface the stats endpoint needs: reading one request head and
// writing one response. Every connection carries one request and is closed after the response.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/status.h"

namespace torva::api {

// A request head as received. The body, if any, is never read.
struct Request {
  std::string method;  // any token, as sent
  std::string target;  // the request target as sent
  std::string path;    // the target's path, percent-decoded
  std::string query;   // the raw text after the first "?", without it
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent

  // Whether the query has a parameter of this name, with or without a value.
  bool HasParam(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void SetHeader(std::string name, std::string value);
};

// Longest request head accepted (request line and headers).
inline constexpr size_t kMaxRequestHead = 64 * 1024;

// The offset just past the blank line that ends the head in `data`, or npos when the head is not
// complete yet.
size_t FindHeadEnd(std::string_view data);

// Parses a complete head (up to and including the blank line). Fails (kInvalid) on a malformed
// request line, header line, version or percent escape in the path.
platform::Result<Request> ParseRequestHead(std::string_view head);

// Decodes %XX escapes; with `plus_as_space` "+" becomes a blank (query form). Fails on a broken
// escape.
platform::Result<std::string> PercentDecode(std::string_view text, bool plus_as_space);

// The full response bytes: status line, the response's headers, Content-Length (and Date,
// Connection: close), then the body unless `head_only`.
std::string SerializeResponse(const Response& response, bool head_only);

// "OK", "Not Found", ... for the statuses this server writes.
std::string_view StatusText(int status);

}  // namespace torva::api
