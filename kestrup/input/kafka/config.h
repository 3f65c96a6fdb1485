// Settings of the "kafka" input, and the librdkafka consumer properties made from them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/common/kafka/client_config.h"
#include "libtorva/common/kafka/version.h"
#include "libtorva/common/transport/tls.h"
#include "platform/status.h"

namespace kestrup::input::kafka {

using std::chrono::milliseconds;

struct FetchConfig {
  int32_t min = 1;               // `fetch.min`: smallest fetch in bytes
  int32_t default_ = 1'048'576;  // `fetch.default`: bytes per partition and fetch
  int32_t max = 0;               // `fetch.max`: largest fetch in bytes; 0: no limit
  static void Describe(torva::cfg::Record<FetchConfig>& r) {
    r.Field("min", &FetchConfig::min, "min=1");
    r.Field("default", &FetchConfig::default_, "min=1");
    r.Field("max", &FetchConfig::max, "min=0");
  }
};

struct RebalanceConfig {
  std::string strategy = "range";    // `rebalance.strategy`: "range" or "roundrobin"
  milliseconds timeout{60'000};      // `rebalance.timeout`
  int64_t max_retries = 4;           // `rebalance.max_retries`
  milliseconds retry_backoff{2000};  // `rebalance.retry_backoff`
  static void Describe(torva::cfg::Record<RebalanceConfig>& r) {
    r.Field("strategy", &RebalanceConfig::strategy);
    r.Field("timeout", &RebalanceConfig::timeout);
    r.Field("max_retries", &RebalanceConfig::max_retries);
    r.Field("retry_backoff", &RebalanceConfig::retry_backoff, "min=0");
  }
};

struct Config {
  std::vector<std::string> hosts;   // bootstrap brokers; required
  std::vector<std::string> topics;  // required
  std::string group_id;             // required
  std::string client_id = "kestrup";
  std::string version = "1.0.0";
  std::string initial_offset = "oldest";  // or "newest"
  milliseconds connect_backoff{30'000};
  milliseconds consume_backoff{2000};
  milliseconds wait_close{2000};
  milliseconds max_wait_time{250};
  std::string isolation_level = "read_uncommitted";  // or "read_committed"
  FetchConfig fetch;
  RebalanceConfig rebalance;
  std::optional<torva::common::transport::TLSConfig> ssl;
  std::optional<torva::common::kafka::KerberosConfig> kerberos;
  std::string username;
  std::string password;  // a secret: goes to the client only, never into messages
  std::string expand_event_list_from_field;

  static void Describe(torva::cfg::Record<Config>& r) {
    r.Field("hosts", &Config::hosts);
    r.Field("topics", &Config::topics);
    r.Field("group_id", &Config::group_id);
    r.Field("client_id", &Config::client_id);
    r.Field("version", &Config::version);
    r.Field("initial_offset", &Config::initial_offset);
    r.Field("connect_backoff", &Config::connect_backoff, "min=0");
    r.Field("consume_backoff", &Config::consume_backoff, "min=0");
    r.Field("wait_close", &Config::wait_close, "min=0");
    r.Field("max_wait_time", &Config::max_wait_time);
    r.Field("isolation_level", &Config::isolation_level);
    r.Field("fetch", &Config::fetch);
    r.Field("rebalance", &Config::rebalance);
    r.Field("ssl", &Config::ssl);
    r.Field("kerberos", &Config::kerberos);
    r.Field("username", &Config::username);
    r.Field("password", &Config::password);
    r.Field("expand_event_list_from_field", &Config::expand_event_list_from_field);
  }

  torva::common::kafka::Version ParsedVersion() const;
};

// Reads the settings over the defaults and checks them. Failures read "reading kafka input config:
// <cause>", the causes being the record's own, "no hosts configured", "no topics configured", "no
// group_id configured", "unknown/unsupported kafka vesion '<v>'", "invalid initialOffset '<v>'",
// "invalid isolation level '<v>'", "invalid rebalance strategy '<v>'" and "password must be set
// when username is configured".
platform::Status Unpack(const torva::cfg::Config& settings, Config* out);

// The consumer's properties. Offsets are never stored or committed by the client on its own: the
// input commits what the output acknowledged. Failures (TLS files, Kerberos settings) read
// "initializing Kafka client config: <cause>".
platform::Result<torva::common::kafka::Properties> ConsumerProperties(const Config& config);

}  // namespace kestrup::input::kafka
