// The "unix" input (beta): a stream server on a Unix-domain socket file whose connections' byte
// streams are cut into messages by `line_delimiter`; each message becomes one event with the field
// `message`.
#pragma once

#include <memory>

#include "kestrup/channel/outleter.h"
#include "kestrup/input/input.h"
#include "platform/status.h"

namespace kestrup::input::unix {

// The factory registered under "unix".
platform::Result<std::unique_ptr<input::Input>> NewInput(
    const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
    const Context& context);

platform::Status Register(input::TypeRegistry& types);

}  // namespace kestrup::input::unix
