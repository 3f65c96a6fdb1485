// The "udp" input: every datagram received on `host` becomes one event with the fields `message`
// and `log.source.address` and the metadata `truncated` (the datagram was longer than
// `max_message_size` and arrives cut).
#pragma once

#include <memory>

#include "kestrup/channel/outleter.h"
#include "kestrup/input/input.h"
#include "platform/status.h"

namespace kestrup::input::udp {

// The factory registered under "udp".
platform::Result<std::unique_ptr<input::Input>> NewInput(
    const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
    const Context& context);

platform::Status Register(input::TypeRegistry& types);

}  // namespace kestrup::input::udp
