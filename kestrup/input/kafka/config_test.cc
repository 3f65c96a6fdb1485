// The input's settings: what is refused with which text, and what reaches librdkafka.
#include "kestrup/input/kafka/config.h"

#include <gtest/gtest.h>

#include <map>

#include "kestrup/input/kafka/input.h"
#include "kestrup/inputsource/testing.h"
#include "libtorva/logp/observer.h"

namespace kestrup::input::kafka {
namespace {

// The smallest settings that pass Check. Tests append further lines to it, so it has to end with a
// newline.
constexpr char kBase[] = "hosts: ['127.0.0.1:1']\ntopics: [t]\ngroup_id: g\n";

// Returns the status of Unpack alone. YAML that does not parse is a test failure of its own, so a
// badly written case cannot pass as a refused setting.
platform::Status Read(const std::string& yaml, Config* c) {
  auto cfg = torva::cfg::NewConfigFrom(yaml);
  EXPECT_TRUE(cfg.ok()) << cfg.status().message();
  return Unpack(*cfg, c);
}

// Runs the settings through both steps and returns the properties as a map. If a key was added
// twice, the later value is the one seen.
std::map<std::string, std::string> Props(const std::string& yaml) {
  Config c;
  platform::Status st = Read(yaml, &c);
  EXPECT_TRUE(st.ok()) << st.message();
  auto p = ConsumerProperties(c);
  EXPECT_TRUE(p.ok()) << p.status().message();
  std::map<std::string, std::string> out;
  if (p.ok()) {
    for (const auto& [k, v] : *p) out[k] = v;
  }
  return out;
}

TEST(KafkaInputConfigTest, RefusesBadSettingsWithTheirTexts) {
  const std::string p = "reading kafka input config: ";
  // Cases that expect only the prefix are refused while the record is unpacked, by the bounds in
  // Describe or by the field's type, and the rest of that text is left open. The fetch.max of
  // 4294967296 is 2^32: cut down to 32 bits it would become 0, which means no limit, so it has to
  // be refused and not truncated.
  const struct {
    std::string yaml;
    std::string error;  // expected at the start of the message
  } cases[] = {
      {"topics: [t]\ngroup_id: g\n", p + "no hosts configured"},
      {"hosts: [h]\ngroup_id: g\n", p + "no topics configured"},
      {"hosts: [h]\ntopics: [t]\n", p + "no group_id configured"},
      {std::string(kBase) + "version: '3.0'\n", p + "unknown/unsupported kafka vesion '3.0'"},
      {std::string(kBase) + "initial_offset: latest\n", p + "invalid initialOffset 'latest'"},
      {std::string(kBase) + "isolation_level: serializable\n",
       p + "invalid isolation level 'serializable'"},
      {std::string(kBase) + "rebalance.strategy: sticky\n",
       p + "invalid rebalance strategy 'sticky'"},
      {std::string(kBase) + "username: u\n",
       p + "password must be set when username is configured"},
      {std::string(kBase) + "fetch.min: 0\n", p},
      {std::string(kBase) + "fetch.default: 0\n", p},
      {std::string(kBase) + "fetch.max: -1\n", p},
      {std::string(kBase) + "fetch.max: 4294967296\n", p},
      {std::string(kBase) + "connect_backoff: -1s\n", p},
      {std::string(kBase) + "wait_close: -1s\n", p},
      {std::string(kBase) + "rebalance.retry_backoff: -1s\n", p},
  };
  for (const auto& c : cases) {
    Config config;
    platform::Status st = Read(c.yaml, &config);
    // An accepted case ends the test here, because the comparison below needs an error message.
    ASSERT_FALSE(st.ok()) << c.yaml;
    // Compares only as many characters as the expected text has, so anything after it is free to
    // change.
    EXPECT_EQ(st.message().substr(0, c.error.size()), c.error) << c.yaml << " -> " << st.message();
  }
}

TEST(KafkaInputConfigTest, DefaultsAndEveryAcceptedVersion) {
  // Filled from kBase alone, so every value checked below except those three settings comes from
  // the initializers in the structs.
  Config c;
  ASSERT_TRUE(Read(kBase, &c).ok());
  EXPECT_EQ(c.client_id, "kestrup");
  EXPECT_EQ(c.version, "1.0.0");
  EXPECT_EQ(c.initial_offset, "oldest");
  EXPECT_EQ(c.connect_backoff, std::chrono::seconds(30));
  EXPECT_EQ(c.consume_backoff, std::chrono::seconds(2));
  EXPECT_EQ(c.wait_close, std::chrono::seconds(2));
  EXPECT_EQ(c.max_wait_time, std::chrono::milliseconds(250));
  EXPECT_EQ(c.isolation_level, "read_uncommitted");
  EXPECT_EQ(c.fetch.min, 1);
  EXPECT_EQ(c.fetch.default_, 1048576);
  EXPECT_EQ(c.fetch.max, 0);
  EXPECT_EQ(c.rebalance.strategy, "range");
  EXPECT_EQ(c.rebalance.timeout, std::chrono::seconds(60));
  EXPECT_EQ(c.rebalance.max_retries, 4);
  EXPECT_EQ(c.rebalance.retry_backoff, std::chrono::seconds(2));
  // Short forms such as '0.10' and '2' have to be accepted beside the full numbers.
  for (const char* v : {"0.8.2.0",  "0.8.2.1",  "0.8.2.2",  "0.8.2",    "0.8",      "0.9.0.0",
                        "0.9.0.1",  "0.9.0",    "0.9",      "0.10.0.0", "0.10.0.1", "0.10.0",
                        "0.10.1.0", "0.10.1",   "0.10.2.0", "0.10.2.1", "0.10.2",   "0.10",
                        "0.11.0.0", "0.11.0.1", "0.11.0.2", "0.11.0",   "0.11",     "1.0.0",
                        "1.0.1",    "1.0.2",    "1.0",      "1.1.0",    "1.1.1",    "1.1",
                        "1",        "2.0.0",    "2.0.1",    "2.0",      "2.1",      "2"}) {
    // The quotes keep YAML from reading values such as 1.0 or 2 as numbers.
    EXPECT_TRUE(Read(std::string(kBase) + "version: '" + v + "'\n", &c).ok()) << v;
  }
}

TEST(KafkaInputConfigTest, SettingsReachTheClient) {
  // The values differ from the defaults, so a setting that gets lost on the way shows up as a
  // wrong property.
  auto p = Props(
      "topics: [t]\ngroup_id: g\nhosts: [a:1, b:2]\nclient_id: me\ninitial_offset: newest\n"
      "isolation_level: read_committed\nconsume_backoff: 3s\nmax_wait_time: 400ms\n"
      "fetch: {min: 10, default: 2048, max: 200000000}\n"
      "rebalance: {strategy: roundrobin, timeout: 20s}\n"
      "username: user\npassword: secret\nversion: '0.9'\n");
  // Hosts are joined by commas with none at the end.
  EXPECT_EQ(p["bootstrap.servers"], "a:1,b:2");
  EXPECT_EQ(p["group.id"], "g");
  EXPECT_EQ(p["client.id"], "me");
  EXPECT_EQ(p["enable.auto.commit"], "false");
  EXPECT_EQ(p["enable.auto.offset.store"], "false");
  EXPECT_EQ(p["auto.offset.reset"], "latest");
  EXPECT_EQ(p["isolation.level"], "read_committed");
  // Durations reach the client as plain millisecond counts: 3s becomes 3000.
  EXPECT_EQ(p["fetch.error.backoff.ms"], "3000");
  EXPECT_EQ(p["fetch.wait.max.ms"], "400");
  EXPECT_EQ(p["fetch.min.bytes"], "10");
  EXPECT_EQ(p["max.partition.fetch.bytes"], "2048");
  EXPECT_EQ(p["fetch.max.bytes"], "200000000");
  // 200,000,000 + 512, which is above the floor of 100,000,000.
  EXPECT_EQ(p["receive.message.max.bytes"], "200000512");
  EXPECT_EQ(p["partition.assignment.strategy"], "roundrobin");
  EXPECT_EQ(p["max.poll.interval.ms"], "20000");
  // The 20 s rebalance timeout is under the 45 s cap, so the session gets the same value.
  EXPECT_EQ(p["session.timeout.ms"], "20000");
  // A username without ssl selects SASL over an unencrypted connection.
  EXPECT_EQ(p["security.protocol"], "SASL_PLAINTEXT");
  EXPECT_EQ(p["sasl.mechanisms"], "PLAIN");
  EXPECT_EQ(p["sasl.username"], "user");
  // '0.9' stands for the last release of that line, 0.9.0.1. Brokers before 0.10 do not know the
  // API version request, so it is turned off and the fallback version is used.
  EXPECT_EQ(p["broker.version.fallback"], "0.9.0.1");
  EXPECT_EQ(p["api.version.request"], "false");
  // The defaults: oldest first, no fetch limit of our own.
  auto d = Props(kBase);
  EXPECT_EQ(d["auto.offset.reset"], "earliest");
  // Uses count because operator[] would insert the missing key and return an empty string.
  EXPECT_EQ(d.count("fetch.max.bytes"), 0u);
  EXPECT_EQ(d["partition.assignment.strategy"], "range");
}

// The whole factory: settings librdkafka refuses fail the input with the error line, and the
// password shows in no message.
TEST(KafkaInputConfigTest, FactoryRefusesWhatTheClientRefuses) {
  // Observation has to start before NewInput, or the error line logged there would be missed.
  auto logs = torva::logp::ObserveLogs();
  auto rec = std::make_shared<inputsource::testing::EventRecorder>();
  auto connector = std::make_shared<inputsource::testing::RecordingConnector>(rec);
  // This fetch.min passes the input's own check, which only asks for at least 1, but it is above
  // the 100,000,000 that librdkafka allows. The refusal therefore comes from the client.
  auto cfg = torva::cfg::NewConfigFrom(std::string(kBase) +
                                       "username: u\npassword: pw-s3cret\nfetch.min: 200000000\n");
  ASSERT_TRUE(cfg.ok());
  auto in = NewInput(*cfg, connector, Context{});
  ASSERT_FALSE(in.ok());
  EXPECT_EQ(in.status().message().find("pw-s3cret"), std::string::npos);
  bool logged = false;
  for (const auto& e : logs->Entries()) {
    // The whole line is searched as well as the message, since the password could also turn up in
    // a structured field.
    EXPECT_EQ(e.line.find("pw-s3cret"), std::string::npos) << e.line;
    EXPECT_EQ(e.message.find("pw-s3cret"), std::string::npos) << e.message;
    // rfind from position 0 is a test for the prefix.
    if (e.message.rfind("Invalid kafka configuration: ", 0) == 0) logged = true;
  }
  EXPECT_TRUE(logged);
  // Settings the client takes make an input that has not connected yet.
  auto ok = NewInput(*torva::cfg::NewConfigFrom(kBase), connector, Context{});
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  // The input must have connected with an acknowledgement callback, since offsets are only
  // committed after acknowledgements. The 2 s are the default wait_close.
  EXPECT_TRUE(static_cast<bool>(connector->last_client.ack_events));
  EXPECT_EQ(connector->last_client.wait_close, std::chrono::seconds(2));
  EXPECT_NE(connector->last_client.close_ref, nullptr);
}

}  // namespace
}  // namespace kestrup::input::kafka
