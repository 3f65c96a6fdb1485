// What the Kafka output and the Kafka input share on the way to librdkafka: the Kerberos settings,
// TLS and SASL turned into client properties, the protocol version, the client's log lines and its
// byte counters.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/common/kafka/version.h"
#include "libtorva/common/transport/tls.h"
#include "libtorva/monitoring/metrics.h"
#include "platform/status.h"

typedef struct rd_kafka_conf_s rd_kafka_conf_t;
typedef struct rd_kafka_s rd_kafka_t;

namespace torva::common::kafka {

// The `kerberos` section: SASL with the GSSAPI mechanism.
struct KerberosConfig {
  std::optional<bool> enabled;  // a present section is on unless it says otherwise
  std::string auth_type;        // "keytab" ("password" is refused, see AddSecurity); required
  std::string keytab;
  std::string config_path;  // the krb5.conf to use; required
  std::string service_name;
  std::string username;
  std::string password;
  std::string realm;  // required

  bool IsEnabled() const { return !enabled.has_value() || *enabled; }
  platform::Status Validate() const;
  static void Describe(torva::cfg::Record<KerberosConfig>& r) {
    r.Field("enabled", &KerberosConfig::enabled);
    r.Field("auth_type", &KerberosConfig::auth_type, "required");
    r.Field("keytab", &KerberosConfig::keytab);
    r.Field("config_path", &KerberosConfig::config_path, "required");
    r.Field("service_name", &KerberosConfig::service_name);
    r.Field("username", &KerberosConfig::username);
    r.Field("password", &KerberosConfig::password);
    r.Field("realm", &KerberosConfig::realm, "required");
  }
};

// librdkafka properties, applied in order (a later one overrides an earlier one).
using Properties = std::vector<std::pair<std::string, std::string>>;

// The security properties of `ssl`, `kerberos` and `username`/`password`:
// - TLS when `ssl` is present and enabled; certificates and keys are file paths or PEM texts, the
//   authorities are handed over as one PEM text; `verification_mode` none turns certificate checks
//   off, certificate keeps them without the host name check, full and strict check both.
// - Kerberos (GSSAPI) when `kerberos` is present and enabled, after the warning "BETA: Kerberos
//   authentication for Kafka is beta." on the logger "cfgwarn". Only keytabs are supported: a
//   password would have to reach kinit through a command line. The kinit command is built here
//   with every value quoted for the shell, so no setting can change what it runs.
// - SASL PLAIN with `username` and `password` when `username` is set; a username without a
//   password fails with "password must be set when username is configured".
// Secrets go to the client only, never into messages.
platform::Status AddSecurity(const std::optional<transport::TLSConfig>& ssl,
                             const std::optional<KerberosConfig>& kerberos,
                             std::string_view username, std::string_view password,
                             Properties* props);

// The protocol version: from 0.10 on the client asks the brokers which versions they speak and
// falls back to `version`; before 0.10 it assumes `version` (the brokers cannot be asked).
void AddVersion(const Version& version, Properties* props);

// A new client configuration with `props`; the first property the client refuses fails with the
// client's own message. The caller owns the result (rd_kafka_new takes it over).
platform::Result<rd_kafka_conf_t*> NewConf(const Properties& props);

// Writes the client's log lines through the logger "kafka": "kafka message: <facility>: <text>",
// at warning level for the client's errors and warnings, at info level otherwise. Set on `conf`
// before the client is made; the client calls it from its own threads.
void SetLogger(rd_kafka_conf_t* conf);

// The byte counters `bytes_read` and `bytes_write` of one metrics path (for example
// "libtorva.outputs.kafka") in the default registry, shared by every client of that path.
class ByteCounters {
 public:
  // Made on first use of `path` and kept for the process's life.
  static std::shared_ptr<ByteCounters> For(std::string_view path);
  std::shared_ptr<monitoring::Uint> bytes_read;
  std::shared_ptr<monitoring::Uint> bytes_write;
};

// Turns one client's statistics (the JSON that librdkafka reports every statistics.interval.ms)
// into additions to the shared counters: the client reports running totals, this adds what grew.
class StatsReader {
 public:
  explicit StatsReader(std::shared_ptr<ByteCounters> counters) : counters_(std::move(counters)) {}
  void OnStats(std::string_view json);

 private:
  std::shared_ptr<ByteCounters> counters_;
  uint64_t last_rx_ = 0;
  uint64_t last_tx_ = 0;
};

// The value of the first "<name>":<number> in `json` (the client's totals come first), or 0.
uint64_t StatsNumber(std::string_view json, std::string_view name);

}  // namespace torva::common::kafka
