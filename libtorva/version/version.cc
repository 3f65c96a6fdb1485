/*
 * Reports the version and build facts fixed at compile time and turns an RFC 3339 build time into
 * a longer text form. Each macro has a default that applies when the build does not define it.
 * FormatBuildTime reads its input from left to right through one position that Digits and Expect
 * advance, and answers "unknown" as soon as a part does not fit.
 */
#include "libtorva/version/version.h"

#include <cctype>
#include <cstdio>

#include "fmt/format.h"

#ifndef SKARVEL_VERSION_QUALIFIER
#define SKARVEL_VERSION_QUALIFIER ""
#endif
#ifndef SKARVEL_COMMIT
#define SKARVEL_COMMIT "unknown"
#endif
#ifndef SKARVEL_BUILD_TIME
#define SKARVEL_BUILD_TIME "unknown"
#endif

namespace torva::version {
namespace {

// Reads `n` digits at `*p` into `*out`.
bool Digits(std::string_view s, size_t* p, size_t n, int* out) {
  if (*p + n > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[*p + k];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + (c - '0');
  }
  *p += n;
  *out = v;
  // The position and the result change only on success, so a failed read leaves both untouched.
  return true;
}

bool Expect(std::string_view s, size_t* p, char c) {
  if (*p >= s.size() || s[*p] != c) return false;
  ++*p;
  return true;
}

}  // namespace

std::string_view Qualifier() { return SKARVEL_VERSION_QUALIFIER; }

std::string GetDefaultVersion() {
  std::string v(kDefaultTorvaVersion);
  // With a qualifier of "rc1" the result would be "7.8.0-rc1".
  if (!Qualifier().empty()) v += "-" + std::string(Qualifier());
  return v;
}

std::string_view Commit() { return SKARVEL_COMMIT; }
std::string_view BuildTime() { return SKARVEL_BUILD_TIME; }

std::string_view Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

std::string FormatBuildTime(std::string_view s) {
  size_t p = 0;
  int year, mon, day, hour, min, sec;
  // The chain stops at the first mismatch, so the six numbers are all set once it has passed.
  if (!Digits(s, &p, 4, &year) || !Expect(s, &p, '-') || !Digits(s, &p, 2, &mon) ||
      !Expect(s, &p, '-') || !Digits(s, &p, 2, &day) ||
      !(Expect(s, &p, 'T') || Expect(s, &p, 't')) || !Digits(s, &p, 2, &hour) ||
      !Expect(s, &p, ':') || !Digits(s, &p, 2, &min) || !Expect(s, &p, ':') ||
      !Digits(s, &p, 2, &sec)) {
    return "unknown";
  }
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 59) {
    return "unknown";
  }
  std::string fraction;
  if (p < s.size() && s[p] == '.') {
    ++p;
    size_t start = p;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) ++p;
    // A dot needs one to nine digits after it.
    if (p == start || p - start > 9) return "unknown";
    // Trailing zeros are then dropped: "250" becomes "25", and "000" becomes empty, which leaves
    // out the dot as well.
    fraction = std::string(s.substr(start, p - start));
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  }
  std::string zone;
  bool zero_offset = false;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    ++p;
    zone = "+0000 UTC";
    zero_offset = true;
  } else {
    if (p >= s.size() || (s[p] != '+' && s[p] != '-')) return "unknown";
    char sign = s[p++];
    int oh, om;
    if (!Digits(s, &p, 2, &oh) || !Expect(s, &p, ':') || !Digits(s, &p, 2, &om) || oh > 23 ||
        om > 59) {
      return "unknown";
    }
    std::string off = fmt::format("{}{:02}{:02}", sign, oh, om);
    // A numeric offset has no zone name, so it is printed twice: "+02:00" gives "+0200 +0200".
    zone = off + " " + off;
    zero_offset = oh == 0 && om == 0;
  }
  // Text left over after the zone makes the whole input invalid, as in "2020-06-01T12:30:05Zjunk".
  if (p != s.size()) return "unknown";
  // The zero instant (year 1, January 1st, midnight UTC) means "no build time".
  if (year == 1 && mon == 1 && day == 1 && hour == 0 && min == 0 && sec == 0 && fraction.empty() &&
      zero_offset) {
    return "unknown";
  }
  std::string out =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, mon, day, hour, min, sec);
  if (!fraction.empty()) out += "." + fraction;
  return out + " " + zone;
}

}  // namespace torva::version
