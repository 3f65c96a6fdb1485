/*
 * Parses the head of an HTTP/1.x request and writes the response for the stats endpoint, without
 * doing any socket work. FindHeadEnd tells where the head ends in the bytes read so far, and
 * ParseRequestHead turns that head into a Request. The path is decoded at once, but the query
 * stays raw until HasParam looks into it. SerializeResponse builds the complete reply, which
 * announces that the connection will close.
 */
#include "libtorva/api/http.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace torva::api {
namespace {

bool IsTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  // An empty name is no token, so a header line that starts with a colon is refused. So is one
  // with a space before the colon or at its start.
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Marks a character that is no hex digit; callers test for a negative value.
  return -1;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits the next line (ending in CRLF, or a bare LF) off `rest`.
std::string_view NextLine(std::string_view& rest) {
  size_t nl = rest.find('\n');
  // Without a line end, everything left is the line and `rest` becomes empty, which ends the
  // caller's loop.
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

platform::Status Malformed(std::string_view what) {
  return platform::Status::Invalid(fmt::format("malformed HTTP request: {}", what));
}

// The path of an origin-form ("/a?b") or absolute-form ("http://h/a?b") target, before the query.
platform::Result<std::string_view> RawPath(std::string_view target) {
  if (target == "*") return std::string_view("*");
  if (!target.empty() && target.front() == '/') return target;
  size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return Malformed("invalid request target");
  std::string_view rest = target.substr(scheme_end + 3);
  size_t slash = rest.find_first_of("/?");
  if (slash == std::string_view::npos) return std::string_view("/");
  if (rest[slash] == '?') return std::string_view("/");
  return rest.substr(slash);
}

}  // namespace

// Only the presence of a key counts: \"a=1&b\" has both a and b. A key with a broken escape is
// skipped, not reported.
bool Request::HasParam(std::string_view name) const {
  std::string_view rest = query;
  while (true) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    std::string_view key = pair.substr(0, pair.find('='));
    if (!key.empty()) {
      platform::Result<std::string> decoded = PercentDecode(key, true);
      if (decoded.ok() && *decoded == name) return true;
    }
    if (amp == std::string_view::npos) return false;
    rest.remove_prefix(amp + 1);
  }
}

void Response::SetHeader(std::string name, std::string value) {
  // Replaces the value in place, so the order of headers stays. Names are compared exactly,
  // including case.
  for (auto& [n, v] : headers) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

// Gives the offset just past the empty line: 18 for \"GET / HTTP/1.1\\r\\n\\r\\n\". The npos
// result means that the head isn't complete yet.
size_t FindHeadEnd(std::string_view data) {
  for (size_t i = data.find('\n'); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    // A line end followed by an empty line: "\n\n" or "\n\r\n".
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

platform::Result<std::string> PercentDecode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape cut off by the end of the text counts as invalid, like one with a wrong digit.
      // \"%2F\" gives 2 * 16 + 15 = 47, a slash.
      int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return platform::Status::Invalid(
            fmt::format("invalid URL escape \"{}\"", text.substr(i, 3)));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

platform::Result<Request> ParseRequestHead(std::string_view head) {
  std::string_view rest = head;
  std::string_view line = NextLine(rest);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed, so a missing version and an extra word both fail.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Malformed("invalid request line");
  }
  Request req;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(req.method)) return Malformed("invalid method");
  if (req.target.empty()) return Malformed("empty request target");
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return Malformed("unsupported version");

  std::string_view target = req.target;
  // The query is cut off before decoding, so an escaped question mark stays in the path:
  // \"/a%3Fb?c\" gives path \"/a?b\" and query \"c\".
  size_t q = target.find('?');
  if (q != std::string_view::npos) {
    req.query = std::string(target.substr(q + 1));
    target = target.substr(0, q);
  }
  SKARVEL_ASSIGN_OR_RETURN(std::string_view raw_path, RawPath(target));
  // A plus sign stays as it is in a path; only query keys read it as a space.
  platform::Result<std::string> path = PercentDecode(raw_path, false);
  if (!path.ok()) return Malformed(path.status().message());
  req.path = std::move(*path);

  while (!rest.empty()) {
    line = NextLine(rest);
    // The empty line ends the headers, and whatever follows it is ignored.
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return Malformed("invalid header line");
    }
    // Repeated headers are kept as separate entries, in the order received and with their case
    // unchanged.
    req.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(Trim(line.substr(colon + 1))));
  }
  return req;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    default:
      return "Unknown";
  }
}

std::string SerializeResponse(const Response& response, bool head_only) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, StatusText(response.status));
  for (const auto& [name, value] : response.headers) out += fmt::format("{}: {}\r\n", name, value);
  std::tm utc{};
  std::time_t now = std::time(nullptr);
  gmtime_r(&now, &utc);
  out += fmt::format("Date: {:%a, %d %b %Y %H:%M:%S} GMT\r\n", utc);
  // The length is that of the full body even when `head_only` leaves the body out, so a HEAD reply
  // carries the same headers as a GET.
  out += fmt::format("Content-Length: {}\r\n", response.body.size());
  out += "Connection: close\r\n\r\n";
  if (!head_only) out += response.body;
  return out;
}

}  // namespace torva::api
