// Settings of the "redis" input, which polls the slow-query log of Redis servers at every scan.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "libtorva/cfg/config.h"

namespace kestrup::input::redis {

struct Config {
  std::vector<std::string> hosts;  // "host:port" of each server; required
  std::string password;            // sent with AUTH when not empty; a secret, never logged
  std::string network = "tcp";     // "tcp", "tcp4", "tcp6" or "unix"
  int maxconn = 10;                // idle connections kept per host's pool
  // Idle connections are closed after this; also the connect, read and write time-out of every
  // connection. Zero: no limit.
  std::chrono::nanoseconds idle_timeout{0};

  static void Describe(torva::cfg::Record<Config>& r) {
    r.Field("hosts", &Config::hosts, "required");
    r.Field("password", &Config::password);
    r.Field("network", &Config::network);
    r.Field("maxconn", &Config::maxconn, "min=1");
    r.Field("idle_timeout", &Config::idle_timeout);
  }
};

}  // namespace kestrup::input::redis
