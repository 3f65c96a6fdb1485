// Small value types that settings records use: durations, compiled regular expressions, byte sizes
// and file modes. Each reads itself from a raw configuration value through an unpack hook.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace re2 {
class RE2;
}

namespace torva::cfg {

class RawValue;

// Parses a duration text: an optionally signed sequence of decimal numbers, each with an optional
// fraction and a unit among ns, us, µs, ms, s, m, h ("300ms", "1.5h", "1m30s"). "0" alone is zero.
// Errors: `invalid duration "<text>"`, `missing unit in duration "<text>"`,
// `unknown unit "<unit>" in duration "<text>"`.
platform::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The shortest text form ParseDuration reads back: "0s", "300ms", "1.5s", "1m30s", "72h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// A regular expression in RE2 syntax with the text it was compiled from. Copies share the compiled
// form. An unset Regexp matches nothing.
class Regexp {
 public:
  Regexp() = default;
  // Error: "Failed to compile regular expression with '<pattern>'".
  static platform::Result<Regexp> Compile(std::string_view pattern);

  bool IsSet() const { return re_ != nullptr; }
  const std::string& pattern() const { return pattern_; }
  const re2::RE2* re() const { return re_.get(); }
  // Whether the expression matches anywhere in `text`.
  bool Match(std::string_view text) const;

  static platform::Status Unpack(const RawValue& raw, Regexp* out);

 private:
  std::string pattern_;
  std::shared_ptr<const re2::RE2> re_;
};

// A number of bytes: a plain number, or a number with a unit, decimal (kB/KB, MB, GB, TB, PB, EB;
// K, M, ...) or binary (KiB, MiB, GiB, TiB, PiB, EiB; Ki, Mi, ...), case-insensitive, blanks
// allowed between ("10MiB", "1.5 GB", "4096").
struct ByteSize {
  uint64_t bytes = 0;

  static platform::Result<ByteSize> Parse(std::string_view text);
  static platform::Status Unpack(const RawValue& raw, ByteSize* out);
  friend bool operator==(ByteSize a, ByteSize b) { return a.bytes == b.bytes; }
};

// Unix permission bits (at most 07777): an integer (YAML reads 0600 as octal) or an octal text.
struct FileMode {
  uint32_t mode = 0;

  static platform::Status Unpack(const RawValue& raw, FileMode* out);
  friend bool operator==(FileMode a, FileMode b) { return a.mode == b.mode; }
};

}  // namespace torva::cfg
