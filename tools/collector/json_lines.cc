#include "tools/collector/json_lines.h"

#include <string>

namespace tools::collector {

namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Copies the elements of a validated top-level array, one per line. Only called after the parser
// accepted `text`, so brackets and quotes are balanced and escapes are well formed.
size_t SplitValidatedArray(std::string_view text, std::string& out) {
  size_t lines = 0;
  int depth = 0;
  bool in_string = false;
  bool line_open = false;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    if (in_string) {
      // Copy the run up to the next quote or backslash in one go.
      const char* q = p;
      while (q < end && *q != '"' && *q != '\\') ++q;
      out.append(p, q);
      if (q == end) break;
      if (*q == '\\') {
        out.append(q, 2);
        p = q + 2;
        continue;
      }
      out.push_back('"');
      in_string = false;
      p = q + 1;
      continue;
    }
    char c = *p++;
    if (IsJsonSpace(c)) continue;
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        line_open = true;
        continue;
      case '[':
      case '{':
        if (depth++ == 0) continue;  // the outer array's bracket
        break;
      case ']':
      case '}':
        if (--depth == 0) {
          if (line_open) {
            out.push_back('\n');
            ++lines;
          }
          line_open = false;
          continue;
        }
        break;
      case ',':
        if (depth == 1) {
          out.push_back('\n');
          ++lines;
          line_open = false;
          continue;
        }
        break;
      default:
        break;
    }
    out.push_back(c);
    line_open = true;
  }
  return lines;
}

}  // namespace

platform::Result<simdjson::dom::array> JsonLines::Parse(std::string& body) {
  size_t len = body.size();
  body.reserve(len + simdjson::SIMDJSON_PADDING);
  simdjson::dom::element root;
  auto err = parser_.parse(body.data(), len, false).get(root);
  if (err)
    return platform::Status::Invalid(std::string("invalid JSON body: ") +
                                     simdjson::error_message(err));
  simdjson::dom::array array;
  if (root.get_array().get(array)) {
    return platform::Status::Invalid("invalid JSON body: not an array");
  }
  return array;
}

platform::Result<size_t> JsonLines::Append(std::string& body, std::string& out) {
  SKARVEL_RETURN_IF_ERROR(Parse(body).status());
  return SplitValidatedArray(std::string_view(body.data(), body.size()), out);
}

platform::Result<size_t> JsonLines::Count(std::string& body) {
  SKARVEL_ASSIGN_OR_RETURN(simdjson::dom::array array, Parse(body));
  // The parser's size saturates at 0xFFFFFF; only then are the elements counted one by one.
  size_t n = array.size();
  if (n < 0xFFFFFF) return n;
  n = 0;
  for ([[maybe_unused]] simdjson::dom::element e : array) ++n;
  return n;
}

}  // namespace tools::collector
