// The "syslog" input (experimental): syslog messages received over UDP, TCP or a Unix-domain
// socket (`protocol.udp`, `protocol.tcp` or `protocol.unix`, with the settings of the "udp",
// "tcp" and "unix" inputs), each parsed into an event (event.h).
#pragma once

#include <memory>

#include "kestrup/channel/outleter.h"
#include "kestrup/input/input.h"
#include "libtorva/cfg/config.h"
#include "platform/status.h"

namespace kestrup::input::syslog {

struct Config {
  torva::cfg::ConfigNamespace protocol;  // exactly one of udp, tcp, unix
  static void Describe(torva::cfg::Record<Config>& r) { r.Field("protocol", &Config::protocol); }
};

// The factory registered under "syslog". Errors: "you must choose between TCP or UDP" without a
// known protocol, "error creating splitFunc from delimiter <d>", and those of the server settings.
platform::Result<std::unique_ptr<input::Input>> NewInput(
    const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
    const Context& context);

platform::Status Register(input::TypeRegistry& types);

}  // namespace kestrup::input::syslog
