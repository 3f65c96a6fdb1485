/*
 * Feeds short YAML texts through the Unpack overloads and checks the resulting settings, the error
 * messages and the deprecation warnings. Yaml parses the text, and Read overlays it on a
 * default-constructed settings struct, so whatever a text leaves out shows the default.
 */
#include "kestrup/inputsource/settings.h"

#include <gtest/gtest.h>

#include "libtorva/logp/observer.h"

namespace kestrup::inputsource {
namespace {

torva::cfg::Config Yaml(const std::string& text) {
  auto c = torva::cfg::NewConfigFrom(text);
  // EXPECT and not ASSERT, since ASSERT can only be used in functions that return void.
  EXPECT_TRUE(c.ok()) << c.status().message();
  return *c;
}

template <typename T>
platform::Result<T> Read(const std::string& yaml) {
  T t;
  // The type of `t` selects the Unpack overload, and its member initialisers supply the defaults.
  platform::Status st = Unpack(Yaml(yaml), &t);
  if (!st.ok()) return st;
  return t;
}

TEST(SettingsTest, Defaults) {
  auto tcp = Read<TCPSettings>("host: localhost:9000");
  ASSERT_TRUE(tcp.ok());
  EXPECT_EQ(tcp->timeout, std::chrono::minutes(5));
  // 20 MiB: 20 * 1024 * 1024.
  EXPECT_EQ(tcp->max_message_size.bytes, 20971520u);
  EXPECT_EQ(tcp->max_connections, 0);
  EXPECT_FALSE(tcp->ssl.has_value());
  EXPECT_EQ(tcp->line_delimiter, "\n");

  auto udp = Read<UDPSettings>("{}");
  ASSERT_TRUE(udp.ok());
  EXPECT_EQ(udp->host, "localhost:8080");
  EXPECT_EQ(udp->max_message_size.bytes, 10240u);
  EXPECT_EQ(udp->read_buffer.bytes, 0u);

  // The quotes keep the mode a text, so it passes through the octal parser and not through YAML's
  // number rules.
  auto unix = Read<UnixSettings>("path: /tmp/x.sock\nmode: '0660'\ngroup: adm");
  ASSERT_TRUE(unix.ok());
  EXPECT_EQ(unix->mode->mode, 0660u);
  EXPECT_EQ(*unix->group, "adm");
  EXPECT_EQ(unix->max_message_size.bytes, 20971520u);
}

TEST(SettingsTest, Errors) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string error;  // the start of the message
  } cases[] = {
      {"tcp without host", "timeout: 1s", "need to specify the host using the `host:port` syntax"},
      {"tcp zero timeout", "host: a:1\ntimeout: 0s", "zero value accessing 'timeout'"},
      {"tcp negative timeout", "host: a:1\ntimeout: -1s", "negative value accessing 'timeout'"},
      {"tcp zero size", "host: a:1\nmax_message_size: 0KiB",
       "zero value accessing 'max_message_size'"},
      {"tcp bad size", "host: a:1\nmax_message_size: lots", ""},
      {"tcp empty delimiter", "host: a:1\nline_delimiter: ''", "string value is not set"},
      {"tcp bad tls version", "host: a:1\nssl.supported_protocols: [SSLv2]",
       "unsupported tls version: SSLv2"},
  };
  for (const Case& c : cases) {
    auto r = Read<TCPSettings>(c.yaml);
    ASSERT_FALSE(r.ok()) << c.name;
    // rfind from position 0 returns 0 only if the message starts with the expected text. An empty
    // expectation, as for "tcp bad size", therefore accepts whatever message the failure carries.
    EXPECT_EQ(r.status().message().rfind(c.error, 0), 0u) << c.name << ": " << r.status().message();
  }
  struct UnixCase {
    const char* name;
    std::string yaml;
    std::string error;
  } unix_cases[] = {
      {"no path", "mode: '0600'", "need to specify the path to the unix socket"},
      {"mode 1000", "path: /x\nmode: '1000'", "invalid file mode accessing 'mode'"},
      {"mode as a YAML octal number above the limit", "path: /x\nmode: 01000",
       "invalid file mode accessing 'mode'"},
      {"mode not octal", "path: /x\nmode: rw-r--r--",
       "invalid file mode \"rw-r--r--\": not an octal number"},
      {"mode with an 8", "path: /x\nmode: '0680'",
       "invalid file mode \"0680\": not an octal number"},
  };
  // The text '1000' and the YAML number 01000 both become 512 and fail the same limit, one through
  // the octal parser and one as an integer. "0680" has only digits but fails because 8 is not
  // octal.
  for (const UnixCase& c : unix_cases) {
    auto r = Read<UnixSettings>(c.yaml);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.status().message().rfind(c.error, 0), 0u) << c.name << ": " << r.status().message();
  }
  // Without quotes YAML itself reads 0600 as octal, so Unpack receives the integer 384 and must
  // not convert it again.
  auto yaml_octal = Read<UnixSettings>("path: /x\nmode: 0600");
  ASSERT_TRUE(yaml_octal.ok());
  EXPECT_EQ(yaml_octal->mode->mode, 0600u);
}

TEST(SettingsTest, SizesWithoutUnitAreBytesAndDeprecated) {
  // The observer has to be in place before the first Read, or its warning would be missed.
  auto logs = torva::logp::ObserveLogs(torva::logp::Level::kInfo);
  auto tcp = Read<TCPSettings>("host: a:1\nmax_message_size: 1048576");
  ASSERT_TRUE(tcp.ok());
  EXPECT_EQ(tcp->max_message_size.bytes, 1048576u);
  // A quoted number is still a size without a unit and warns; 20KiB has one, becomes 20480 bytes
  // and does not.
  auto udp = Read<UDPSettings>("read_buffer: '65536'\nmax_message_size: 20KiB");
  ASSERT_TRUE(udp.ok());
  EXPECT_EQ(udp->read_buffer.bytes, 65536u);
  EXPECT_EQ(udp->max_message_size.bytes, 20480u);
  std::vector<std::string> warnings;
  for (const auto& e : logs->Entries()) {
    // Other loggers may write entries too, so only those of "cfgwarn" are compared.
    if (e.logger == "cfgwarn") warnings.push_back(e.message);
  }
  // Exactly two warnings, in the order of the two reads; a third would mean that 20KiB had warned.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "DEPRECATED: size now requires a unit (KiB, MiB, etc...), current value: "
                          "1048576. Will be removed in version: 7.0.0",
                          "DEPRECATED: size now requires a unit (KiB, MiB, etc...), current value: "
                          "65536. Will be removed in version: 7.0.0"}));
}

}  // namespace
}  // namespace kestrup::inputsource
