// Wraps a command action that returns an error into a command handler with the agent's exit
// conventions.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "libtorva/cmd/command.h"
#include "platform/status.h"

namespace torva::cmd {

using Action = std::function<platform::Status(Command& cmd, const std::vector<std::string>& args,
                                              Streams& io)>;

// The handler runs `action`. An error writes its text and a line end to io.err and ends with
// status 1. An exception escaping the action writes "panic: <what>", a line end and the call
// stack to io.err and ends with status 1. Success ends with status 0.
Command::Handler RunWith(Action action);

}  // namespace torva::cmd
