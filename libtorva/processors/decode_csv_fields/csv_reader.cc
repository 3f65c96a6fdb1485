/*
 * Splits the first record of a CSV text into fields by cutting views off the front of one line at
 * a time. ReadFirstRecord checks the separator with DecodeRune and takes the first non-empty line
 * from LineSource. It then reads plain fields, which end at a separator or the line end, and
 * quoted fields, which may pull further lines from the same LineSource. TrimLeft and
 * CharacterCount step through text with DecodeRune too, so they share its idea of one character.
 */
#include "libtorva/processors/decode_csv_fields/csv_reader.h"

#include <cstdint>
#include <optional>

namespace torva::processors::decode_csv_fields {
namespace {

constexpr uint32_t kInvalid = 0xFFFD;

// Decodes the character at the start of `s`: its code point and length (an invalid byte gives
// U+FFFD and length 1).
uint32_t DecodeRune(std::string_view s, size_t* len) {
  const auto c = static_cast<unsigned char>(s[0]);
  *len = 1;
  if (c < 0x80) return c;
  size_t n;
  uint32_t cp;
  // 0xc0 and 0xc1 could only start overlong forms, and bytes above 0xf4 only values past U+10FFFF,
  // so they are refused along with stray continuation bytes.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return kInvalid;
  }
  // `*len` is still 1 on a failing return, so a caller steps over the lead byte alone and decodes
  // again at the next one.
  if (s.size() < n) return kInvalid;
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[k]);
    if ((cc & 0xc0) != 0x80) return kInvalid;
    // Each continuation byte adds six bits: c3 a4 gives 0x03 << 6 | 0x24 = 0xe4.
    cp = cp << 6 | (cc & 0x3f);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF: e0 80 80 is well shaped but gives
  // 0, below 0x800.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp <= 0xdfff)) {
    return kInvalid;
  }
  *len = n;
  return cp;
}

bool IsUnicodeSpace(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty()) {
    size_t len;
    uint32_t r = DecodeRune(s, &len);
    if (r == kInvalid && len == 1 && static_cast<unsigned char>(s[0]) >= 0x80) break;
    if (!IsUnicodeSpace(r)) break;
    s.remove_prefix(len);
  }
  return s;
}

// The bool converts to 1 or 0, the number of bytes to leave off.
size_t LineEndLength(std::string_view line) { return !line.empty() && line.back() == '\n'; }

// Hands out the text's lines with their "\n" (normalised from "\r\n"); a last line without one
// loses a trailing "\r".
class LineSource {
 public:
  explicit LineSource(std::string_view text) : text_(text) {}
  // nullopt at the end of the text.
  std::optional<std::string> Next() {
    if (pos_ >= text_.size()) return std::nullopt;
    size_t nl = text_.find('\n', pos_);
    std::string line;
    if (nl == std::string_view::npos) {
      line.assign(text_.substr(pos_));
      pos_ = text_.size();
      if (!line.empty() && line.back() == '\r') line.pop_back();
    } else {
      // The "\n" stays in the line, since a quoted field that spans lines has to keep it.
      line.assign(text_.substr(pos_, nl + 1 - pos_));
      pos_ = nl + 1;
    }
    if (line.size() >= 2 && line[line.size() - 2] == '\r') {
      line.erase(line.size() - 2, 1);
    }
    return line;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

size_t CharacterCount(std::string_view text) {
  size_t count = 0;
  while (!text.empty()) {
    size_t len;
    DecodeRune(text, &len);
    text.remove_prefix(len);
    ++count;
  }
  return count;
}

platform::Result<std::vector<std::string>> ReadFirstRecord(std::string_view text,
                                                           std::string_view separator,
                                                           bool trim_leading_space) {
  size_t sep_len = 0;
  const uint32_t sep = separator.empty() ? 0 : DecodeRune(separator, &sep_len);
  // For ";;" sep_len is 1 but the size is 2. A lone bad byte passes that test and is caught by
  // kInvalid.
  if (sep == 0 || sep_len != separator.size() || sep == kInvalid || sep == '"' || sep == '\r' ||
      sep == '\n') {
    return platform::Status::Invalid("invalid field delimiter");
  }

  LineSource lines(text);
  std::string current;
  while (true) {
    std::optional<std::string> next = lines.Next();
    if (!next) return platform::Status::Invalid("no record in text");
    if (next->size() == LineEndLength(*next)) continue;  // an empty line
    current = std::move(*next);
    break;
  }

  std::vector<std::string> record;
  // `line` is a view into `current`, so `current` may be replaced only once the old line is used
  // up.
  std::string_view line = current;
  std::string field;
  bool record_done = false;
  while (!record_done) {
    if (trim_leading_space) line = TrimLeft(line);
    if (line.empty() || line.front() != '"') {
      size_t i = line.find(separator);
      if (i != std::string_view::npos) {
        record.emplace_back(line.substr(0, i));
        line.remove_prefix(i + separator.size());
        continue;
      }
      // After a final separator `line` holds at most the line end, so "a,b," still gets its empty
      // last field.
      record.emplace_back(line.substr(0, line.size() - LineEndLength(line)));
      break;
    }
    // A quoted field, possibly over several lines.
    line.remove_prefix(1);
    field.clear();
    while (true) {
      size_t i = line.find('"');
      if (i != std::string_view::npos) {
        field.append(line.substr(0, i));
        line.remove_prefix(i + 1);
        if (!line.empty() && line.front() == '"') {  // "" stands for one quote
          field.push_back('"');
          line.remove_prefix(1);
        } else if (line.starts_with(separator)) {  // the field ends, another follows
          line.remove_prefix(separator.size());
          record.push_back(field);
          break;
        } else if (line.size() == LineEndLength(line)) {  // the field and the record end
          record.push_back(field);
          record_done = true;
          break;
        } else {  // a lone quote is part of the field
          field.push_back('"');
        }
      } else if (!line.empty()) {
        // Append before `current` is replaced, as `line` points into it. At the end of the text
        // `line` becomes empty, and the next pass ends the record.
        field.append(line);
        std::optional<std::string> next = lines.Next();
        current = next ? std::move(*next) : std::string();
        line = current;
      } else {  // the text ends inside the quotes
        record.push_back(field);
        record_done = true;
        break;
      }
    }
  }
  return record;
}

}  // namespace torva::processors::decode_csv_fields
