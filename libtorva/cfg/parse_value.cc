// The value grammar of command-line settings and of resolved reference texts.
#include <cctype>
#include <charconv>
#include <cmath>

#include "libtorva/cfg/config.h"
#include "libtorva/cfg/node.h"

namespace torva::cfg {
namespace detail {
namespace {

// A letter past 'f' gives 16 or more and any other character gives 99, so one comparison with the
// base refuses both.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

// Reads an unsigned number in base 10, or in 16, 8 or 2 by its prefix, and writes *out only on
// success. A sign is not accepted, so "-12" is left to ParseIntText.
bool ParseUintText(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  unsigned base = 10;
  bool prefixed = false;
  // A lone "0" is too short for a prefix and stays decimal. "0755" drops its first digit and reads
  // 755 in base 8, which is 493.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      base = 8;
      s.remove_prefix(1);
      prefixed = true;  // leading-0 octal
    }
    // A prefix with nothing after it ("0x") is not a number; "0_7" style stays allowed.
    if (s.empty()) return false;
  }
  uint64_t v = 0;
  bool last_underscore = true;  // no leading underscore after the prefix unless allowed below
  if (prefixed && !s.empty() && s[0] == '_') last_underscore = false;
  for (char c : s) {
    if (c == '_') {
      // Underscores are for prefixed numbers: "0x1_f" is 31, while "1_000" fails here and as a
      // float too, and ends as a string in ParsePlain.
      if (!prefixed || last_underscore) return false;
      last_underscore = true;
      continue;
    }
    int d = DigitValue(c);
    if (d >= static_cast<int>(base)) return false;
    // Tests before multiplying, since v * base + d could wrap. In base 10 with v =
    // 1844674407370955161, d = 5 just fits and d = 6 is refused.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / base) return false;
    v = v * base + static_cast<uint64_t>(d);
    last_underscore = false;
  }
  // Refuses a trailing underscore, as in "0x1_".
  if (last_underscore) return false;
  *out = v;
  return true;
}

// Strips one sign and hands the rest to ParseUintText, so prefixes work behind a sign: "-0x10" is
// -16.
bool ParseIntText(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  if (!ParseUintText(s, &u)) return false;
  if (neg) {
    // The negative side reaches one further: 9223372036854775808 is accepted after a minus, and
    // the unsigned 0 - u then has the bit pattern of INT64_MIN.
    if (u > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    *out = static_cast<int64_t>(0 - u);
  } else {
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(u);
  }
  return true;
}

bool ParseFloatText(std::string_view s, double* out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  double d = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), d);
  // The whole text has to be a number. For "1.5GB" the reading stops at 'G', and ParsePlain keeps
  // the text as a string.
  if (res.ptr != s.data() + s.size()) return false;
  if (res.ec == std::errc::result_out_of_range) {
    // Like other float parsers: overflow gives infinity, underflow zero.
    bool neg = s[0] == '-';
    bool big =
        s.find_first_of("eE") != std::string_view::npos && s[s.find_first_of("eE") + 1] != '-';
    d = big ? (neg ? -HUGE_VAL : HUGE_VAL) : (neg ? -0.0 : 0.0);
  } else if (res.ec != std::errc()) {
    return false;
  }
  *out = d;
  return true;
}

}  // namespace detail

namespace {

// A recursive descent parser with a single cursor, pos_. Each parse method starts at the cursor
// and, on success, leaves it just behind what it read; errors are passed straight up.
class ValueParser {
 public:
  ValueParser(std::string_view text, ParseMode mode) : s_(text), mode_(mode) {}

  // Reads values separated by commas. One value is returned as itself and two or more become a
  // list, so "a" gives a string and "a,b" a list. Empty text gives null through ParseOne.
  platform::Result<Value> ParseTop() {
    Value::List values;
    while (true) {
      // With arrays off there is no delimiter, so a plain value runs to the end of the text and
      // "a,b" stays whole.
      SKARVEL_ASSIGN_OR_RETURN(Value v, ParseOne(mode_.arrays ? "," : ""));
      values.push_back(std::move(v));
      SkipSpace();
      if (AtEnd()) break;
      if (mode_.arrays && Peek() == ',') {
        ++pos_;
        continue;
      }
      // Reached after a quoted, bracketed or braced value with more text behind it, as in "'a' b";
      // a plain value would have run on to a comma or the end.
      return Unexpected();
    }
    if (values.size() == 1) return std::move(values[0]);
    return Value(std::move(values));
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return s_[pos_]; }
  void SkipSpace() {
    while (!AtEnd() && std::isspace(static_cast<unsigned char>(Peek()))) ++pos_;
  }
  platform::Status Unexpected() {
    return platform::Status::Invalid(std::string("unexpected '") + Peek() + "'");
  }

  // One value, ending before any character of `delims` at this level.
  platform::Result<Value> ParseOne(std::string_view delims) {
    SkipSpace();
    if (AtEnd()) return Value();
    char c = Peek();
    // A delimiter where a value should start is an error, not a null, so ",a" and "[1,]" both fail
    // here.
    if (delims.find(c) != std::string_view::npos) return Unexpected();
    if (c == '"' && mode_.quotes) return ParseDoubleQuoted();
    if (c == '\'' && mode_.quotes) return ParseSingleQuoted();
    if (c == '[' && mode_.arrays) return ParseArray();
    if (c == '{' && mode_.objects) return ParseObject();
    return ParsePlain(delims);
  }

  // Starts on the opening quote. The result stays a string whatever it spells, so a quoted 12 does
  // not become a number.
  platform::Result<Value> ParseDoubleQuoted() {
    ++pos_;
    std::string out;
    while (!AtEnd()) {
      char c = s_[pos_++];
      if (c == '"') return Value(std::move(out));
      if (c != '\\') {
        out += c;
        continue;
      }
      if (AtEnd()) break;
      char e = s_[pos_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          if (s_.size() - pos_ < 4) return platform::Status::Invalid("invalid escape in string");
          unsigned cp = 0;
          for (int k = 0; k < 4; ++k) {
            // The digit test comes first because std::stoi throws on a character it cannot
            // convert.
            int d = std::isxdigit(static_cast<unsigned char>(s_[pos_ + k]))
                        ? std::stoi(std::string(1, s_[pos_ + k]), nullptr, 16)
                        : -1;
            if (d < 0) return platform::Status::Invalid("invalid escape in string");
            cp = cp * 16 + static_cast<unsigned>(d);
          }
          pos_ += 4;
          AppendUtf8(cp, &out);
          break;
        }
        default:
          out += e;  // \" \\ \/ and any other character stand for themselves
      }
    }
    return platform::Status::Invalid("missing \" to close string");
  }

  // Writes one, two or three bytes depending on the size of cp: 0xE9 becomes C3 A9.
  static void AppendUtf8(unsigned cp, std::string* out) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | (cp >> 6));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xE0 | (cp >> 12));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // This form has no escapes: a backslash is kept as it is, and the next single quote ends the
  // string.
  platform::Result<Value> ParseSingleQuoted() {
    size_t end = s_.find('\'', pos_ + 1);
    if (end == std::string_view::npos) {
      return platform::Status::Invalid("missing ' to close string");
    }
    std::string out(s_.substr(pos_ + 1, end - pos_ - 1));
    pos_ = end + 1;
    return Value(std::move(out));
  }

  // Items go through ParseOne and may nest. Just the delimiters of this level are passed down, so
  // a '}' is ordinary text here: "[a}]" holds the string "a}".
  platform::Result<Value> ParseArray() {
    ++pos_;
    Value::List items;
    SkipSpace();
    // Handled before the loop, because ParseOne refuses a ']' where an item should start.
    if (!AtEnd() && Peek() == ']') {
      ++pos_;
      return Value(std::move(items));
    }
    while (true) {
      SKARVEL_ASSIGN_OR_RETURN(Value v, ParseOne(",]"));
      items.push_back(std::move(v));
      SkipSpace();
      if (AtEnd()) return platform::Status::Invalid("array closing ']' missing");
      char c = s_[pos_++];
      if (c == ']') return Value(std::move(items));
      if (c != ',') return platform::Status::Invalid("array expected ',' or ']'");
    }
  }

  // Leaves the cursor behind the key, before the colon is checked. Quotes work here without asking
  // mode_.quotes, and a quoted key may hold a delimiter, as in 'b:c'.
  platform::Result<std::string> ParseKey() {
    SkipSpace();
    if (AtEnd()) return platform::Status::Invalid("expected key");
    char c = Peek();
    if (c == '"' || c == '\'') {
      platform::Result<Value> k = c == '"' ? ParseDoubleQuoted() : ParseSingleQuoted();
      if (!k.ok()) return k.status();
      std::string key = k->is_string() ? k->as_string() : std::string();
      return key;
    }
    // A bare key also stops at ',' and '}'. "{a 1}" thus gives the key "a 1", and ParseObject then
    // misses the colon.
    size_t start = pos_;
    while (!AtEnd() && Peek() != ':' && Peek() != ',' && Peek() != '}') ++pos_;
    std::string key = Trim(s_.substr(start, pos_ - start));
    if (key.empty()) return platform::Status::Invalid("expected key");
    return key;
  }

  // A value ends at ',' or '}' and may hold further colons: "{a: b:c}" gives "b:c" for "a".
  platform::Result<Value> ParseObject() {
    ++pos_;
    Value::Map fields;
    SkipSpace();
    if (!AtEnd() && Peek() == '}') {
      ++pos_;
      return Value();  // an empty dictionary is null
    }
    while (true) {
      SKARVEL_ASSIGN_OR_RETURN(std::string key, ParseKey());
      SkipSpace();
      if (AtEnd() || Peek() != ':') return platform::Status::Invalid("expected ':'");
      ++pos_;
      SKARVEL_ASSIGN_OR_RETURN(Value v, ParseOne(",}"));
      // A repeated key replaces the earlier value.
      fields[key] = std::move(v);
      SkipSpace();
      if (AtEnd()) return platform::Status::Invalid("dictionary expected ',' or '}'");
      char c = s_[pos_++];
      if (c == '}') return Value(std::move(fields));
      if (c != ',') return platform::Status::Invalid("dictionary expected ',' or '}'");
    }
  }

  static std::string Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
  }

  // Picks the type by trying null, booleans, unsigned, signed and float in turn, with string as
  // the last resort. So 12 is unsigned, -12 is signed, and 18446744073709551616, too large for
  // both integer kinds, becomes a float.
  platform::Result<Value> ParsePlain(std::string_view delims) {
    size_t start = pos_;
    while (!AtEnd() && delims.find(Peek()) == std::string_view::npos) ++pos_;
    std::string t = Trim(s_.substr(start, pos_ - start));
    if (t == "null") return Value();
    if (t == "t" || t == "T" || t == "true" || t == "True" || t == "TRUE" || t == "on" ||
        t == "ON") {
      return Value(true);
    }
    if (t == "f" || t == "F" || t == "false" || t == "False" || t == "FALSE" || t == "off" ||
        t == "OFF") {
      return Value(false);
    }
    uint64_t u = 0;
    if (detail::ParseUintText(t, &u)) return Value(u);
    int64_t i = 0;
    if (detail::ParseIntText(t, &i)) return Value(i);
    double d = 0;
    if (detail::ParseFloatText(t, &d)) return Value(d);
    return Value(std::move(t));
  }

  // Not owned: the text must outlive the parser. ParseValue keeps it in a local string for that
  // time.
  std::string_view s_;
  ParseMode mode_;
  size_t pos_ = 0;
};

std::string TrimText(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

platform::Result<Value> ParseValue(std::string_view text, ParseMode mode) {
  std::string trimmed = TrimText(text);
  // Without parsing, the text is returned with its outer blanks; the trimmed copy serves the
  // parser and the error message.
  if (!mode.parse) return Value(std::string(text));
  ValueParser p(trimmed, mode);
  platform::Result<Value> v = p.ParseTop();
  if (!v.ok()) {
    return platform::Status::Invalid(v.status().message() + " when parsing '" + trimmed + "'");
  }
  return v;
}

}  // namespace torva::cfg
