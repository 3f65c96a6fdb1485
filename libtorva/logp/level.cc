/*
 * Converts levels and severities to text, and text back to levels. ParseLevel compares its input
 * with LevelText, so the accepted names follow the printed ones. Severity names are a separate
 * set: the same warning is "warning" as a level and "warn" as a severity.
 */
#include "libtorva/logp/level.h"

#include <fmt/format.h>

namespace torva::logp {

std::string LevelText(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarning:
      return "warning";
    case Level::kError:
      return "error";
    case Level::kCritical:
      return "critical";
  }
  return fmt::format("Level({})", static_cast<int>(level));
}

platform::Result<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  // Folds ASCII letters only, so the result does not depend on the locale; other bytes pass
  // through unchanged.
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // A new level must be added to this list as well, or its name will print but not parse.
  for (Level l : {Level::kDebug, Level::kInfo, Level::kWarning, Level::kError, Level::kCritical}) {
    if (lower == LevelText(l)) return l;
  }
  return platform::Status::Invalid(fmt::format("invalid level '{}'", text));
}

// The returned views point at string literals and stay valid for the whole run.
std::string_view SeverityUpper(Severity s) {
  switch (s) {
    case Severity::kDebug:
      return "DEBUG";
    case Severity::kInfo:
      return "INFO";
    case Severity::kWarn:
      return "WARN";
    case Severity::kError:
      return "ERROR";
    case Severity::kDPanic:
      return "DPANIC";
    case Severity::kPanic:
      return "PANIC";
    case Severity::kFatal:
      return "FATAL";
  }
  return "UNKNOWN";
}

std::string_view SeverityLower(Severity s) {
  switch (s) {
    case Severity::kDebug:
      return "debug";
    case Severity::kInfo:
      return "info";
    case Severity::kWarn:
      return "warn";
    case Severity::kError:
      return "error";
    case Severity::kDPanic:
      return "dpanic";
    case Severity::kPanic:
      return "panic";
    case Severity::kFatal:
      return "fatal";
  }
  return "unknown";
}

}  // namespace torva::logp
