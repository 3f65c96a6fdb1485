// The "tcp" input: a TCP server, optionally with TLS, whose connections' byte streams are cut into
// messages by `line_delimiter`; each message becomes one event with the fields `message` and
// `log.source.address` (the peer as host:port).
#pragma once

#include <memory>

#include "kestrup/channel/outleter.h"
#include "kestrup/input/input.h"
#include "platform/status.h"

namespace kestrup::input::tcp {

// The factory registered under "tcp".
platform::Result<std::unique_ptr<input::Input>> NewInput(
    const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
    const Context& context);

platform::Status Register(input::TypeRegistry& types);

}  // namespace kestrup::input::tcp
