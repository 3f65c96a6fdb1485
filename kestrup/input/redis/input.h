// The "redis" input: at every scan, one harvester per configured server reads and empties the
// server's slow-query log (see harvester.h). The input keeps no file states; its events carry no
// private value.
#pragma once

#include <memory>

#include "kestrup/channel/outleter.h"
#include "kestrup/input/input.h"
#include "platform/status.h"

namespace kestrup::input::redis {

// The factory registered under "redis". Logs the experimental warning, reads the settings
// (config.h) and connects the input's pipeline client.
platform::Result<std::unique_ptr<input::Input>> NewInput(
    const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
    const Context& context);

platform::Status Register(input::TypeRegistry& types);

}  // namespace kestrup::input::redis
