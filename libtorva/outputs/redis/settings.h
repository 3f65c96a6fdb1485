// Settings of the Redis output (section `output.redis`) and the servers its `hosts` name.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/common/transport/tls.h"
#include "libtorva/outputs/backoff_settings.h"
#include "platform/status.h"

namespace torva::outputs::redis {

inline constexpr int kDefaultPort = 6379;

// How events reach the server: appended to a list (RPUSH) or published on a channel (PUBLISH).
enum class DataType { kList, kChannel };

struct Settings {
  std::vector<std::string> hosts;  // `host`, `host:port`, `redis://...` or `rediss://...`
  int worker = 1;                  // connections per host
  bool load_balance = true;
  std::string password;  // sent with AUTH; a secret, never logged
  int db = 0;            // selected with SELECT when not 0
  std::string datatype = "list";
  std::string index;  // set from the agent's name when not configured; lowered for the codec
  // `key` and `keys` are read by the key selector (outil), not here.
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  int bulk_max_size = 2048;
  int max_retries = 3;
  BackoffSettings backoff;
  std::optional<common::transport::TLSConfig> ssl;
  std::string proxy_url;
  bool proxy_use_local_resolver = false;
  cfg::ConfigNamespace codec;  // unset: json

  static void Describe(cfg::Record<Settings>& r);
  // "redis data type <v> not supported"; negative time-outs; the TLS names.
  platform::Status Validate() const;
  DataType data_type() const {
    return datatype == "channel" ? DataType::kChannel : DataType::kList;
  }
};

// Reads `section` over the defaults. `agent_name` stands in for an unset `index`, and `index`
// for an unset `key`; `port` is refused with "setting '<path>' has been removed".
// `*with_defaults` receives the section with those two keys filled in, for the key selector.
platform::Result<Settings> ReadSettings(const cfg::Config& section, const std::string& agent_name,
                                        cfg::Config* with_defaults);

// One entry of `hosts`, parsed.
struct HostURL {
  enum class Scheme { kNone, kRedis, kRediss };
  Scheme scheme = Scheme::kNone;        // kNone: written without "://"
  std::string address;                  // host:port, port 6379 when none was written
  std::optional<std::string> password;  // from the URL's user part; a secret
};

// "host", "host:port", "redis://[user][:password@]host[:port]" or "rediss://...". Errors:
// "invalid redis url host <entry>" (no host), "invalid redis url scheme <scheme>".
platform::Result<HostURL> ParseHost(const std::string& entry);

}  // namespace torva::outputs::redis
