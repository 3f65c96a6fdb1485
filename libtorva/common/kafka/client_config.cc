#include "libtorva/common/kafka/client_config.h"

#include <fmt/format.h>
#include <librdkafka/rdkafka.h>
#include <syslog.h>

#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "libtorva/logp/logger.h"
#include "libtorva/monitoring/namespace.h"

namespace torva::common::kafka {

using platform::Status;

namespace {

bool IsPEM(std::string_view v) { return v.find("-----BEGIN") != std::string_view::npos; }

platform::Result<std::string> ReadPEM(const std::string& v) {
  if (IsPEM(v)) return v;
  std::ifstream in(v, std::ios::binary);
  if (!in) return Status::Invalid(fmt::format("TLS: cannot read certificate authorities {}", v));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

// One word for sh: single-quoted, with each quote written as '\''.
std::string ShellQuote(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

Status AddTLS(const transport::TLSConfig& tls, Properties* props) {
  if (tls.verification_mode == "none") {
    props->emplace_back("enable.ssl.certificate.verification", "false");
    props->emplace_back("ssl.endpoint.identification.algorithm", "none");
  } else {
    props->emplace_back("enable.ssl.certificate.verification", "true");
    props->emplace_back("ssl.endpoint.identification.algorithm",
                        tls.verification_mode == "certificate" ? "none" : "https");
  }
  if (!tls.certificate_authorities.empty()) {
    std::string pem;
    for (const std::string& ca : tls.certificate_authorities) {
      SKARVEL_ASSIGN_OR_RETURN(std::string one, ReadPEM(ca));
      pem += one;
      if (!pem.empty() && pem.back() != '\n') pem += '\n';
    }
    props->emplace_back("ssl.ca.pem", pem);
  }
  if (!tls.certificate.empty()) {
    props->emplace_back(IsPEM(tls.certificate) ? "ssl.certificate.pem" : "ssl.certificate.location",
                        tls.certificate);
  }
  if (!tls.key.empty()) {
    props->emplace_back(IsPEM(tls.key) ? "ssl.key.pem" : "ssl.key.location", tls.key);
  }
  if (!tls.key_passphrase.empty()) props->emplace_back("ssl.key.password", tls.key_passphrase);
  if (!tls.cipher_suites.empty()) {
    props->emplace_back("ssl.cipher.suites", Join(tls.cipher_suites, ":"));
  }
  if (!tls.curve_types.empty()) props->emplace_back("ssl.curves.list", Join(tls.curve_types, ":"));
  return Status::OK();
}

}  // namespace

Status KerberosConfig::Validate() const {
  if (!IsEnabled()) return Status::OK();
  if (auth_type != "keytab" && auth_type != "password") {
    return Status::Invalid(fmt::format("invalid authentication type '{}'", auth_type));
  }
  if (auth_type == "keytab" && keytab.empty()) {
    return Status::Invalid("keytab file is not configured");
  }
  if (auth_type == "password" && (username.empty() || password.empty())) {
    return Status::Invalid("username and password must be configured for password authentication");
  }
  return Status::OK();
}

Status AddSecurity(const std::optional<transport::TLSConfig>& ssl,
                   const std::optional<KerberosConfig>& kerberos, std::string_view username,
                   std::string_view password, Properties* props) {
  const bool tls = ssl.has_value() && ssl->IsEnabled();
  if (tls) SKARVEL_RETURN_IF_ERROR(AddTLS(*ssl, props));
  if (kerberos.has_value() && kerberos->IsEnabled()) {
    logp::Logger("cfgwarn").Warnf("BETA: {}", "Kerberos authentication for Kafka is beta.");
    const KerberosConfig& k = *kerberos;
    if (k.auth_type == "password") {
      return Status::Unsupported(
          "kerberos auth_type password is not supported for Kafka: use auth_type keytab");
    }
    for (std::string_view v :
         {std::string_view(k.keytab), std::string_view(k.config_path), std::string_view(k.username),
          std::string_view(k.realm), std::string_view(k.service_name)}) {
      // The client would replace such a reference inside the kinit command by another setting.
      if (v.find("%{") != std::string_view::npos) {
        return Status::Invalid("kerberos settings must not contain '%{'");
      }
    }
    const std::string principal = k.username.empty() ? "" : k.username + "@" + k.realm;
    props->emplace_back("security.protocol", tls ? "SASL_SSL" : "SASL_PLAINTEXT");
    props->emplace_back("sasl.mechanisms", "GSSAPI");
    props->emplace_back("sasl.kerberos.service.name",
                        k.service_name.empty() ? "kafka" : k.service_name);
    if (!principal.empty()) props->emplace_back("sasl.kerberos.principal", principal);
    props->emplace_back("sasl.kerberos.keytab", k.keytab);
    const std::string env = "KRB5_CONFIG=" + ShellQuote(k.config_path) + " ";
    const std::string args = " -t " + ShellQuote(k.keytab) + " -k " + ShellQuote(principal);
    props->emplace_back("sasl.kerberos.kinit.cmd",
                        env + "kinit -R" + args + " || " + env + "kinit" + args);
    return Status::OK();
  }
  if (!username.empty()) {
    if (password.empty()) {
      return Status::Invalid("password must be set when username is configured");
    }
    props->emplace_back("security.protocol", tls ? "SASL_SSL" : "SASL_PLAINTEXT");
    props->emplace_back("sasl.mechanisms", "PLAIN");
    props->emplace_back("sasl.username", std::string(username));
    props->emplace_back("sasl.password", std::string(password));
    return Status::OK();
  }
  if (tls) props->emplace_back("security.protocol", "SSL");
  return Status::OK();
}

void AddVersion(const Version& version, Properties* props) {
  const auto& p = version.parts;
  props->emplace_back("broker.version.fallback",
                      fmt::format("{}.{}.{}.{}", p[0], p[1], p[2], p[3]));
  props->emplace_back("api.version.request", version.HasTimestamps() ? "true" : "false");
}

platform::Result<rd_kafka_conf_t*> NewConf(const Properties& props) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[512];
  for (const auto& [key, value] : props) {
    if (rd_kafka_conf_set(conf, key.c_str(), value.c_str(), err, sizeof(err)) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return Status::Invalid(err);
    }
  }
  return conf;
}

void SetLogger(rd_kafka_conf_t* conf) {
  rd_kafka_conf_set_log_cb(conf,
                           [](const rd_kafka_t*, int level, const char* fac, const char* buf) {
                             static const logp::Logger log("kafka");
                             if (level <= LOG_WARNING) {
                               log.Warnf("kafka message: {}: {}", fac, buf);
                             } else if (level <= LOG_INFO) {
                               log.Infof("kafka message: {}: {}", fac, buf);
                             } else {
                               log.Debugf("kafka message: {}: {}", fac, buf);
                             }
                           });
}

std::shared_ptr<ByteCounters> ByteCounters::For(std::string_view path) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<ByteCounters>, std::less<>> all;
  std::lock_guard lock(mu);
  auto it = all.find(path);
  if (it != all.end()) return it->second;
  auto c = std::make_shared<ByteCounters>();
  monitoring::Registry* root = monitoring::Default();
  std::shared_ptr<monitoring::Registry> reg = root->GetRegistry(path);
  if (!reg) reg = root->NewRegistry(path);
  c->bytes_read = monitoring::NewUint(reg.get(), "bytes_read");
  c->bytes_write = monitoring::NewUint(reg.get(), "bytes_write");
  all.emplace(std::string(path), c);
  return c;
}

uint64_t StatsNumber(std::string_view json, std::string_view name) {
  const std::string needle = fmt::format("\"{}\":", name);
  const size_t at = json.find(needle);
  if (at == std::string_view::npos) return 0;
  uint64_t v = 0;
  const char* begin = json.data() + at + needle.size();
  std::from_chars(begin, json.data() + json.size(), v);
  return v;
}

void StatsReader::OnStats(std::string_view json) {
  const uint64_t rx = StatsNumber(json, "rx_bytes");
  const uint64_t tx = StatsNumber(json, "tx_bytes");
  if (rx > last_rx_) counters_->bytes_read->Add(rx - last_rx_);
  if (tx > last_tx_) counters_->bytes_write->Add(tx - last_tx_);
  last_rx_ = rx;
  last_tx_ = tx;
}

}  // namespace torva::common::kafka
