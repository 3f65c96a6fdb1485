/*
 * Lowers UTF-8 text one character at a time. ASCII takes a short path; other characters are
 * decoded, mapped by the C library and encoded again. Bytes that are not valid UTF-8 pass through
 * unchanged, so the function has no failure to report.
 */
#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "libtorva/outputs/outil/selector.h"

namespace torva::outputs::outil {
namespace {

// Unicode case tables from the C library's UTF-8 locale, which needs no installed locale data;
// null when even that is missing, and then only ASCII letters are lowered.
locale_t Utf8Locale() {
  // Created once, at the first call, and kept for the life of the process.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// Decodes the sequence at s[0..n); returns its length, or 0 when it is not valid UTF-8.
size_t Decode(const unsigned char* s, size_t n, uint32_t* cp) {
  const unsigned char c = s[0];
  // Checks the bound before reading, so a sequence cut off at the end of the text counts as
  // invalid.
  auto cont = [&](size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
  // Leads 0xC0 and 0xC1 are left out because they could only encode ASCII in two bytes.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    *cp = ((c & 0x1Fu) << 6) | (s[1] & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    *cp = ((c & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
    // Refuses values that fit in two bytes, and the surrogates. E0 80 80, for instance, decodes to
    // 0 and is rejected.
    if (*cp < 0x800 || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    *cp = ((c & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
    // F4 90 80 80 would be 0x110000, just past the last code point.
    if (*cp < 0x10000 || *cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

void Encode(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string ToLower(std::string_view text) {
  std::string out;
  // Only an estimate: a lowered character can need more or fewer bytes than the original.
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = Decode(p + i, n - i, &cp);
    // Keeps the one byte and goes on right after it. In C3 41 the C3 is copied and the 41, an 'A',
    // is still lowered.
    if (len == 0) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (locale_t loc = Utf8Locale(); loc != static_cast<locale_t>(0)) {
      const wint_t lower = towlower_l(static_cast<wint_t>(cp), loc);
      // Otherwise the character stays as it was; WEOF lies above the limit.
      if (lower > 0 && lower <= 0x10FFFF) cp = static_cast<uint32_t>(lower);
    }
    Encode(cp, &out);
    i += len;
  }
  return out;
}

}  // namespace torva::outputs::outil
