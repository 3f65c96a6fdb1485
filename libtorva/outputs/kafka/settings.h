// Settings of the Kafka output (section `output.kafka`) and of its partitioner (`partition`).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/common/fmtstr/fmtstr.h"
#include "libtorva/common/kafka/client_config.h"
#include "libtorva/common/kafka/version.h"
#include "libtorva/common/transport/tls.h"
#include "platform/status.h"

namespace torva::outputs::kafka {

using std::chrono::milliseconds;

struct BackoffSettings {
  milliseconds init{1000};  // `backoff.init`: first wait before a record is retried
  milliseconds max{60000};  // `backoff.max`: longest wait
  static void Describe(cfg::Record<BackoffSettings>& r) {
    r.Field("init", &BackoffSettings::init, "min=0");
    r.Field("max", &BackoffSettings::max, "min=0");
  }
};

struct MetadataSettings {
  int64_t retry_max = 3;                        // `metadata.retry.max`
  milliseconds retry_backoff{250};              // `metadata.retry.backoff`
  milliseconds refresh_frequency{10 * 60'000};  // `metadata.refresh_frequency`
  bool full = false;                            // `metadata.full`
  static void Describe(cfg::Record<MetadataSettings>& r) {
    r.Field("retry.max", &MetadataSettings::retry_max, "min=0");
    r.Field("retry.backoff", &MetadataSettings::retry_backoff, "min=0");
    r.Field("refresh_frequency", &MetadataSettings::refresh_frequency, "min=0");
    r.Field("full", &MetadataSettings::full);
  }
};

struct Settings {
  std::vector<std::string> hosts;  // `hosts`: bootstrap brokers; required
  // `topic` and `topics` are read by the topic selector (outil), not here.
  std::optional<common::fmtstr::EventFormatString> key;  // `key`: record key
  cfg::Config partition;                                 // `partition`: see PartitionSettings
  std::string version = "1.0.0";                         // `version`
  std::string client_id = "torvas";                      // `client_id`
  milliseconds timeout{30'000};                          // `timeout`: dial, read and write time-out
  milliseconds keep_alive{0};                            // `keep_alive`: TCP keep-alive (0: off)
  milliseconds broker_timeout{10'000};   // `broker_timeout`: how long a broker may take for acks
  std::optional<int64_t> required_acks;  // `required_acks`: 0, 1 or -1; unset: the client's
  std::optional<int64_t> max_message_bytes;  // `max_message_bytes`: unset: the client's
  std::string compression = "gzip";          // `compression`
  int64_t compression_level = 4;             // `compression_level`: gzip level, -1000: default
  int64_t bulk_max_size = 2048;              // `bulk_max_size`: batch size, records per request
  milliseconds bulk_flush_frequency{0};      // `bulk_flush_frequency`: wait to fill a request
  int64_t max_retries = 3;                   // `max_retries`: < 0: without limit
  BackoffSettings backoff;                   // `backoff.*`
  int64_t channel_buffer_size = 256;         // `channel_buffer_size`
  MetadataSettings metadata;                 // `metadata.*`
  std::optional<common::transport::TLSConfig> ssl;        // `ssl`
  std::optional<common::kafka::KerberosConfig> kerberos;  // `kerberos`
  std::string username;                                   // `username`
  std::string password;                                   // `password`: a secret
  cfg::ConfigNamespace codec;                             // `codec`: unset: json

  static void Describe(cfg::Record<Settings>& r) {
    r.Field("hosts", &Settings::hosts);
    r.Field("key", &Settings::key);
    r.Field("partition", &Settings::partition);
    r.Field("version", &Settings::version);
    r.Field("client_id", &Settings::client_id);
    r.Field("timeout", &Settings::timeout, "positive");
    r.Field("keep_alive", &Settings::keep_alive, "min=0");
    r.Field("broker_timeout", &Settings::broker_timeout, "positive");
    r.Field("required_acks", &Settings::required_acks, "min=-1");
    r.Field("max_message_bytes", &Settings::max_message_bytes, "min=1");
    r.Field("compression", &Settings::compression);
    r.Field("compression_level", &Settings::compression_level);
    r.Field("bulk_max_size", &Settings::bulk_max_size);
    r.Field("bulk_flush_frequency", &Settings::bulk_flush_frequency, "min=0");
    r.Field("max_retries", &Settings::max_retries, "min=-1,nonzero");
    r.Field("backoff", &Settings::backoff);
    r.Field("channel_buffer_size", &Settings::channel_buffer_size, "min=1");
    r.Field("metadata", &Settings::metadata);
    r.Field("ssl", &Settings::ssl);
    r.Field("kerberos", &Settings::kerberos);
    r.Field("username", &Settings::username);
    r.Field("password", &Settings::password);
    r.Field("codec", &Settings::codec);
  }

  // The rules the keys alone cannot state: hosts, version, compression and its level, and the
  // SASL pair.
  platform::Status Validate() const;

  // "none", "gzip", "snappy" or "lz4", from the configured name.
  std::string CompressionCodec() const;
  common::kafka::Version ParsedVersion() const;
};

// The `partition` section: one strategy, with its own settings.
struct PartitionSettings {
  enum class Strategy { kRandom, kRoundRobin, kHash };
  Strategy strategy = Strategy::kHash;
  bool reachable_only = false;      // `partition.*.reachable_only`
  int64_t group_events = 1;         // `partition.random|round_robin.group_events`
  std::vector<std::string> fields;  // `partition.hash.hash`
  bool random = true;               // `partition.hash.random`

  // No section: the key hash. Errors: "Too many partitioners", "unknown kafka partition mode <m>".
  static platform::Result<PartitionSettings> FromConfig(const cfg::Config& partition);
};

// The per-strategy records, for the configuration reference.
struct GroupedPartitionConfig {
  bool reachable_only = false;
  int64_t group_events = 1;
  static void Describe(cfg::Record<GroupedPartitionConfig>& r) {
    r.Field("reachable_only", &GroupedPartitionConfig::reachable_only);
    r.Field("group_events", &GroupedPartitionConfig::group_events, "min=1");
  }
};
struct HashPartitionConfig {
  bool reachable_only = false;
  std::vector<std::string> hash;
  bool random = true;
  static void Describe(cfg::Record<HashPartitionConfig>& r) {
    r.Field("reachable_only", &HashPartitionConfig::reachable_only);
    r.Field("hash", &HashPartitionConfig::hash);
    r.Field("random", &HashPartitionConfig::random);
  }
};

}  // namespace torva::outputs::kafka
