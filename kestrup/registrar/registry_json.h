// The text form of the registry file: one compact JSON array of state objects and a line feed.
//
// Each object holds, in this order, "source", "offset", "timestamp" (RFC 3339 in local time with
// up to nine fraction digits), "ttl" (nanoseconds), "type", "meta" (an object of strings, or null)
// and "FileStateOS" ({"idxhi","idxlo","vol"}), then, only for states that have content marks,
// "content" ({"head_len","head_hash","tail_end","tail_len","tail_hash"}), which readers that do not
// know it ignore. Strings escape <, > and & as \u003c, \u003e, \u0026.
// Reading ignores unknown keys and matches keys without regard to letter case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kestrup/input/file/state.h"
#include "kestrup/input/file/states.h"
#include "libtorva/common/time.h"
#include "platform/status.h"

namespace kestrup::registrar {

// Appends the registry text of `states` (array and line feed) to `out`; timestamps are written on
// the process's local clock.
void EncodeStates(const std::vector<input::file::State>& states, std::string* out);
// The same for the states of a collection, encoded where they are stored.
void EncodeStates(const input::file::States& states, std::string* out);

// Reads one JSON array of states. Errors describe the first problem found.
platform::Result<std::vector<input::file::State>> DecodeStates(std::string_view text);

// RFC 3339 with nanoseconds in the time's own zone: trailing fraction zeros left out (no fraction
// when it is zero), "Z" for UTC, else "+hh:mm" / "-hh:mm".
std::string FormatRFC3339Nano(const torva::common::Time& t);
// The same, appended to `out`.
void AppendRFC3339Nano(const torva::common::Time& t, std::string* out);
// Reads that form back (any number of fraction digits up to nine; "Z", "z" or a numeric zone).
platform::Result<torva::common::Time> ParseRFC3339(std::string_view text);

}  // namespace kestrup::registrar
