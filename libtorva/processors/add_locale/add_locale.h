// add_locale: puts the local time zone at "event.timezone", as its abbreviation ("CET") or its
// offset from UTC ("+01:00"), read at the moment each event is processed.
#pragma once

#include <cstdint>
#include <string>

#include "libtorva/processors/registry.h"
#include "platform/status.h"

namespace torva::processors::add_locale {

// Registers `add_locale`.
platform::Status Register(Registry& registry);

// "+05:30", "-03:00", "+00:00": the sign ("+" for UTC and east of it), hours and minutes.
std::string FormatOffset(int32_t offset_seconds);

}  // namespace torva::processors::add_locale
