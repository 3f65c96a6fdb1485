// Settings of the stats endpoint: the `http` section.
#pragma once

#include <cstdint>
#include <string>

#include "libtorva/cfg/config.h"

namespace torva::api {

// Access to the local socket that stands in for a named pipe. At most one of the two may be set.
struct NamedPipeSettings {
  // The only user allowed to connect; empty: the user running the agent.
  std::string user;
  // A complete access description in SDDL. It has no meaning for a Unix socket, so a socket
  // configured with it admits the user running the agent only.
  std::string security_descriptor;

  static void Describe(cfg::Record<NamedPipeSettings>& r) {
    r.Field("user", &NamedPipeSettings::user);
    r.Field("security_descriptor", &NamedPipeSettings::security_descriptor);
  }
};

struct Settings {
  // Read for completeness; whether the endpoint starts is the caller's decision
  // (Config::Enabled of the section).
  bool enabled = false;
  // A host name or address, an http URL, or a pipe name ("npipe:///name" or "\\.\pipe\name").
  std::string host = "localhost";
  // Used with a plain host name only.
  int64_t port = 5066;
  NamedPipeSettings named_pipe;

  static void Describe(cfg::Record<Settings>& r) {
    r.Field("enabled", &Settings::enabled);
    r.Field("host", &Settings::host);
    r.Field("port", &Settings::port);
    r.Field("named_pipe", &Settings::named_pipe);
  }
};

}  // namespace torva::api
