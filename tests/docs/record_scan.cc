/*
 * Pulls settings keys out of C++ source and sections out of Markdown, with regular expressions and
 * plain searches rather than a parser. ScanRecords strips the line comments, finds each Describe
 * signature, cuts out the brace-matched body behind it and collects the Field keys there. The
 * stripping has to come first, or commented-out Field calls would count as keys. SectionOf works
 * on its own, line by line.
 */
#include "tests/docs/record_scan.h"

#include <cctype>
#include <regex>

namespace skarvel::docs {
namespace {

// The source without `//` comments, so commented-out fields are not taken for keys. Text inside
// string literals is kept (a key never holds "//", but a URL default might).
std::string StripLineComments(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  bool in_string = false;
  for (size_t i = 0; i < source.size(); ++i) {
    char c = source[i];
    if (in_string) {
      out += c;
      // An escaped character is copied together with its backslash, so \" does not end the string.
      if (c == '\\' && i + 1 < source.size()) {
        out += source[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '\'' && (i == 0 || !std::isalnum(static_cast<unsigned char>(source[i - 1])))) {
      // A character literal such as '"' or '/'; a quote after a digit is a digit separator.
      size_t skip = i + 1 < source.size() && source[i + 1] == '\\' ? 3 : 2;
      // The search starts behind the literal's content: at i + 2 for '"' and at i + 3 for '\'', so
      // an escaped quote is not taken for the closing one.
      size_t close = source.find('\'', i + skip);
      if (close == std::string_view::npos) close = source.size() - 1;
      out.append(source.substr(i, close - i + 1));
      i = close;
      continue;
    } else if (c == '/' && i + 1 < source.size() && source[i + 1] == '/') {
      while (i < source.size() && source[i] != '\n') ++i;
      // The skip loop stops on the newline and the for step then passes it, so it is put back here
      // to keep the lines apart.
      out += '\n';
      continue;
    }
    out += c;
  }
  return out;
}

// The body of the block whose opening brace is at `open`, without the braces.
std::string_view BlockAt(std::string_view text, size_t open) {
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    if (text[i] == '}' && --depth == 0) return text.substr(open + 1, i - open - 1);
  }
  return text.substr(open + 1);
}

}  // namespace

std::map<std::string, ScannedRecord> ScanRecords(std::string_view source) {
  static const std::regex kDescribe(
      R"(Describe\s*\(\s*(?:[A-Za-z_:]+::)?Record<\s*(\w+)\s*>\s*&\s*\w+\s*\)\s*\{)");
  static const std::regex kField(R"(\.\s*Field\s*\(\s*"([^"]*)\")");
  static const std::regex kInline(R"(\.\s*Inline\s*\()");
  std::map<std::string, ScannedRecord> records;
  const std::string text = StripLineComments(source);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kDescribe);
       it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    // The pattern ends in the opening brace, so the last matched character is where BlockAt starts
    // counting.
    size_t open = static_cast<size_t>(m.position(0) + m.length(0) - 1);
    // A named copy, because the regex iterators below point into it.
    std::string body(BlockAt(text, open));
    ScannedRecord& record = records[m[1].str()];
    for (auto f = std::sregex_iterator(body.begin(), body.end(), kField);
         f != std::sregex_iterator(); ++f) {
      record.keys.push_back((*f)[1].str());
    }
    record.has_inline = record.has_inline || std::regex_search(body, kInline);
  }
  return records;
}

std::string SectionOf(std::string_view markdown, std::string_view heading) {
  const std::string start = "## " + std::string(heading);
  size_t pos = 0;
  while (pos < markdown.size()) {
    size_t end = markdown.find('\n', pos);
    if (end == std::string_view::npos) end = markdown.size();
    std::string_view line = markdown.substr(pos, end - pos);
    if (line.starts_with(start)) {
      size_t body = end;
      // "\n### " does not match this, so subsections stay in the result.
      size_t next = markdown.find("\n## ", body);
      if (next == std::string_view::npos) next = markdown.size();
      return std::string(markdown.substr(body, next - body));
    }
    pos = end + 1;
  }
  return "";
}

}  // namespace skarvel::docs
