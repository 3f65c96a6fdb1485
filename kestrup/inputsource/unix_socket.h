// The platform listener of the "unix" inputs: a stream socket file with its group and mode.
#pragma once

#include <string>

#include "kestrup/inputsource/settings.h"
#include "libtorva/common/transport/socket.h"
#include "platform/status.h"

namespace kestrup::inputsource {

// Removes a stale socket file at `path`, listens on it, then applies `group` and `mode`.
// Only a socket is removed: any other kind of file at the path is left alone and fails with
// "cannot remove existing unix socket file at location <path>: not a socket". Other errors:
// "cannot lstat unix socket file at location <path>: <reason>", "cannot remove existing unix
// socket file at location <path>: <reason>", "cannot find group <group>", "cannot set the group
// of unix socket file at location <path>: <reason>", "cannot set the mode of unix socket file at
// location <path>: <reason>".
platform::Result<torva::common::transport::Socket> ListenUnixSocket(const UnixSettings& settings);

// Removes the socket file the listener made (a file of another kind at the path stays).
void RemoveUnixSocket(const std::string& path);

}  // namespace kestrup::inputsource
