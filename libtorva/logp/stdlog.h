// The process's plain message logger: one line per message on standard error, prefixed with the
// local date and time as "YYYY/MM/DD HH:MM:SS ". The launcher and the sweeper write through it.
// Once the agent's structured logging is configured it discards its output, unless told otherwise.
#pragma once

#include <string_view>

namespace torva::logp {

// Writes one message line.
void StdLogPrint(std::string_view message);

// Writes one message line and ends the process with status 1.
[[noreturn]] void StdLogFatal(std::string_view message);

// Switches the plain logger's output off (true) or back on (false).
void StdLogDiscard(bool discard);

}  // namespace torva::logp
