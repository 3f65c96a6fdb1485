#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <fstream>
#include <map>
#include <tuple>

#include "libtorva/common/kafka/client_config.h"
#include "libtorva/common/kafka/version.h"
#include "platform/testing/temp_dir.h"

namespace torva::common::kafka {
namespace {

using ::testing::HasSubstr;

TEST(VersionTest, NamesAndTheReleasesTheyStandFor) {
  struct Case {
    const char* name;
    const char* release;
    bool timestamps, headers;
  } cases[] = {
      {"0.8", "0.8.2.2", false, false},
      {"0.8.2.0", "0.8.2.0", false, false},
      {"0.9", "0.9.0.1", false, false},
      {"0.9.0", "0.9.0.1", false, false},
      {"0.10.0.0", "0.10.0.0", true, false},
      {"0.10", "0.10.2.1", true, false},
      {"0.11.0.0", "0.11.0.0", true, true},
      {"1.0.0", "1.0.0", true, true},
      {"1", "1.1.1", true, true},
      {"2", "2.1.0", true, true},
      {"2.0.1", "2.0.1", true, true},
  };
  for (const Case& c : cases) {
    auto v = ParseVersion(c.name);
    ASSERT_TRUE(v.ok()) << c.name;
    EXPECT_EQ(v->String(), c.release) << c.name;
    EXPECT_EQ(v->HasTimestamps(), c.timestamps) << c.name;
    EXPECT_EQ(v->HasHeaders(), c.headers) << c.name;
  }
  for (const char* bad : {"3.0", "0.7", "1.0.0.0", "", "latest"}) {
    auto v = ParseVersion(bad);
    ASSERT_FALSE(v.ok()) << bad;
    EXPECT_EQ(v.status().message(), std::string("unknown/unsupported kafka vesion '") + bad + "'");
  }
}

std::map<std::string, std::string> AsMap(const Properties& p) {
  return std::map<std::string, std::string>(p.begin(), p.end());
}

TEST(AddSecurityTest, TLSModesCertificatesAndSASL) {
  platform::testing::TempDir dir;
  const std::string ca = dir.path() + "/ca.pem";
  { std::ofstream(ca) << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----"; }
  transport::TLSConfig tls;
  tls.certificate_authorities = {ca,
                                 "-----BEGIN CERTIFICATE-----\nBBBB\n-----END CERTIFICATE-----\n"};
  tls.certificate = "/etc/client.pem";
  tls.key = "-----BEGIN PRIVATE KEY-----\nCCCC\n-----END PRIVATE KEY-----\n";
  tls.key_passphrase = "secret";
  tls.cipher_suites = {"A", "B"};
  Properties p;
  ASSERT_TRUE(AddSecurity(tls, std::nullopt, "", "", &p).ok());
  auto m = AsMap(p);
  EXPECT_EQ(m["security.protocol"], "SSL");
  EXPECT_EQ(m["ssl.endpoint.identification.algorithm"], "https");
  EXPECT_THAT(m["ssl.ca.pem"], HasSubstr("AAAA\n-----END CERTIFICATE-----\n-----BEGIN"));
  EXPECT_THAT(m["ssl.ca.pem"], HasSubstr("BBBB"));
  EXPECT_EQ(m["ssl.certificate.location"], "/etc/client.pem");
  EXPECT_THAT(m["ssl.key.pem"], HasSubstr("CCCC"));
  EXPECT_EQ(m["ssl.key.password"], "secret");
  EXPECT_EQ(m["ssl.cipher.suites"], "A:B");
  // Every property is one librdkafka knows.
  auto conf = NewConf(p);
  ASSERT_TRUE(conf.ok()) << conf.status().message();
  rd_kafka_conf_destroy(*conf);

  for (auto [mode, verify, endpoint] :
       {std::tuple{"none", "false", "none"}, std::tuple{"certificate", "true", "none"},
        std::tuple{"strict", "true", "https"}}) {
    transport::TLSConfig t;
    t.verification_mode = mode;
    Properties q;
    ASSERT_TRUE(AddSecurity(t, std::nullopt, "user", "pw", &q).ok());
    auto n = AsMap(q);
    EXPECT_EQ(n["enable.ssl.certificate.verification"], verify) << mode;
    EXPECT_EQ(n["ssl.endpoint.identification.algorithm"], endpoint) << mode;
    EXPECT_EQ(n["security.protocol"], "SASL_SSL");
    EXPECT_EQ(n["sasl.mechanisms"], "PLAIN");
    EXPECT_EQ(n["sasl.username"], "user");
  }

  transport::TLSConfig off;
  off.enabled = false;
  Properties none;
  ASSERT_TRUE(AddSecurity(off, std::nullopt, "", "", &none).ok());
  EXPECT_TRUE(none.empty());

  transport::TLSConfig missing_ca;
  missing_ca.certificate_authorities = {dir.path() + "/absent.pem"};
  Properties q;
  EXPECT_FALSE(AddSecurity(missing_ca, std::nullopt, "", "", &q).ok());
}

TEST(AddSecurityTest, UsernameNeedsAPassword) {
  Properties p;
  auto st = AddSecurity(std::nullopt, std::nullopt, "user", "", &p);
  EXPECT_EQ(st.message(), "password must be set when username is configured");
}

TEST(AddSecurityTest, KerberosWithAKeytabQuotesEveryValueForTheShell) {
  KerberosConfig k;
  k.auth_type = "keytab";
  k.keytab = "/etc/it's.keytab";
  k.config_path = "/etc/krb5.conf";
  k.username = "agent";
  k.realm = "EXAMPLE.COM";
  ASSERT_TRUE(k.Validate().ok());
  Properties p;
  ASSERT_TRUE(AddSecurity(std::nullopt, k, "", "", &p).ok());
  auto m = AsMap(p);
  EXPECT_EQ(m["security.protocol"], "SASL_PLAINTEXT");
  EXPECT_EQ(m["sasl.mechanisms"], "GSSAPI");
  EXPECT_EQ(m["sasl.kerberos.service.name"], "kafka");
  EXPECT_EQ(m["sasl.kerberos.principal"], "agent@EXAMPLE.COM");
  EXPECT_EQ(m["sasl.kerberos.kinit.cmd"],
            "KRB5_CONFIG='/etc/krb5.conf' kinit -R -t '/etc/it'\\''s.keytab' -k "
            "'agent@EXAMPLE.COM' || KRB5_CONFIG='/etc/krb5.conf' kinit -t "
            "'/etc/it'\\''s.keytab' -k 'agent@EXAMPLE.COM'");

  k.keytab = "%{sasl.password}";
  Properties q;
  EXPECT_FALSE(AddSecurity(std::nullopt, k, "", "", &q).ok());

  KerberosConfig pw = k;
  pw.auth_type = "password";
  pw.password = "secret";
  Properties r;
  auto st = AddSecurity(std::nullopt, pw, "", "", &r);
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(st.message(), ::testing::Not(HasSubstr("secret")));

  KerberosConfig disabled = pw;
  disabled.enabled = false;
  Properties s;
  EXPECT_TRUE(AddSecurity(std::nullopt, disabled, "", "", &s).ok());
  EXPECT_TRUE(s.empty());
}

TEST(StatsTest, TotalsAreReadFromTheTopLevel) {
  const std::string json = R"({"name":"x","tx":3,"tx_bytes":1200,"rx":2,"rx_bytes":340,)"
                           R"("brokers":{"b":{"tx_bytes":9,"rx_bytes":9}}})";
  EXPECT_EQ(StatsNumber(json, "tx_bytes"), 1200u);
  EXPECT_EQ(StatsNumber(json, "rx_bytes"), 340u);
  EXPECT_EQ(StatsNumber(json, "absent"), 0u);
  auto counters = ByteCounters::For("test.kafka");
  EXPECT_EQ(ByteCounters::For("test.kafka"), counters);
  StatsReader reader(counters);
  reader.OnStats(json);
  reader.OnStats(R"({"tx_bytes":1500,"rx_bytes":340})");
  EXPECT_EQ(counters->bytes_write->Get(), 1500u);
  EXPECT_EQ(counters->bytes_read->Get(), 340u);
}

}  // namespace
}  // namespace torva::common::kafka
