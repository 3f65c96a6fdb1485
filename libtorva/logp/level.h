// Levels of the structured logger.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace torva::logp {

// The configured minimum level, and the level a record is logged at. Ordered.
enum class Level : int8_t { kDebug = -1, kInfo = 0, kWarning = 1, kError = 2, kCritical = 3 };

// "debug", "info", "warning", "error", "critical"; "Level(%d)" for anything else.
std::string LevelText(Level level);
// Case-insensitive; anything else fails with "invalid level '<text>'".
platform::Result<Level> ParseLevel(std::string_view text);

// The level a record is written with (what the layouts print). Critical records are written as
// kError; kFatal ends the process after writing.
enum class Severity : int8_t { kDebug = -1, kInfo, kWarn, kError, kDPanic, kPanic, kFatal };

std::string_view SeverityUpper(Severity s);  // "DEBUG", "INFO", "WARN", "ERROR", ...
std::string_view SeverityLower(Severity s);  // "debug", "info", "warn", "error", ...

}  // namespace torva::logp
