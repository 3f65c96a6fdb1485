// Settings of the "mqtt" input, and the broker addresses it connects to.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/common/transport/tls.h"
#include "platform/status.h"

namespace kestrup::input::mqtt {

struct Config {
  std::vector<std::string> hosts;           // broker URLs; required
  std::vector<std::string> topics = {"#"};  // every topic by default; not empty
  int qos = 0;                              // quality of service of every subscription
  std::string client_id = "kestrup";
  std::string username;
  std::string password;  // a secret, never logged
  std::optional<torva::common::transport::TLSConfig> ssl;

  static void Describe(torva::cfg::Record<Config>& r) {
    r.Field("hosts", &Config::hosts, "required");
    r.Field("topics", &Config::topics, "nonzero");
    r.Field("qos", &Config::qos, "min=0,max=2");
    r.Field("client_id", &Config::client_id);
    r.Field("username", &Config::username);
    r.Field("password", &Config::password);
    r.Field("ssl", &Config::ssl);
  }
};

// Reads the settings over the defaults. Failures read "reading mqtt input config: <cause>"; a
// client ID of no or more than 23 characters is "ClientID must be between 1 and 23 characters
// long".
platform::Status Unpack(const torva::cfg::Config& settings, Config* out);

// One broker: "tcp://host:port" or "mqtt://..." (plain, port 1883 by default), "ssl://",
// "tls://", "tcps://" or "mqtts://" (TLS, port 8883 by default); "host:port" alone is plain TCP.
// An IPv6 host is written in brackets.
struct Broker {
  std::string url;  // as written
  std::string host;
  int port = 0;
  bool tls = false;
};
// Errors: "invalid broker URL \"<url>\": <why>".
platform::Result<Broker> ParseBroker(const std::string& url);

}  // namespace kestrup::input::mqtt
