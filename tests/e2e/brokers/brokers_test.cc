// The "redis" and "mqtt" inputs end to end: commands that a real redis-server logged as slow and
// messages published to a real mosquitto broker reach the collector with their fields, also after
// the broker was restarted while the agent ran.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "kestrup/input/mqtt/testing.h"
#include "libtorva/common/redis/testing.h"
#include "tests/e2e/support/agent_test.h"

namespace {

using namespace std::chrono_literals;
using kestrup::input::mqtt::testing::MosquittoBroker;
using kestrup::input::mqtt::testing::Publish;
using torva::common::redis::testing::RedisServer;

// Moves what the inputs made into `json`, the field the HTTP output ships.
const char* kToJson =
    "    processors:\n"
    "      - rename:\n"
    "          ignore_missing: true\n"
    "          fields:\n"
    "            - {from: message, to: json.message}\n"
    "            - {from: redis, to: json.redis}\n"
    "            - {from: mqtt, to: json.mqtt}\n"
    "            - {from: event, to: json.event}\n";

class BrokerInputsTest : public e2e::AgentTest {
 protected:
  // The collected event whose message is `message`, or null.
  nlohmann::json Find(const std::string& message) const {
    for (const auto& e : Events()) {
      if (e.is_object() && e.value("message", "") == message) return e;
    }
    return nullptr;
  }
  // Waits up to a minute for the event whose message is `message`.
  nlohmann::json Await(const std::string& message) const {
    nlohmann::json found;
    e2e::WaitFor([&] { return !(found = Find(message)).is_null(); }, 60s);
    return found;
  }
  // Publishes `payload` now and then until the collector has it (the agent subscribes some time
  // after it started or reconnected).
  nlohmann::json PublishUntilCollected(int port, const std::string& topic,
                                       const std::string& payload, int qos) {
    nlohmann::json found;
    e2e::WaitFor(
        [&] {
          Publish(port, topic, payload, qos);
          return e2e::WaitFor([&] { return !(found = Find(payload)).is_null(); }, 500ms);
        },
        60s);
    return found;
  }
};

// The server asks for a password and the agent logs everything at debug level: the slow commands
// still arrive and the password shows nowhere in what the agent wrote.
TEST_F(BrokerInputsTest, SlowCommandsOfARedisServerArriveWithTheirFields) {
  const std::string password = "e2e-pa55-w0rd";
  RedisServer server("requirepass " + password + "\n");
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_TRUE(server.Command({"CONFIG", "SET", "slowlog-log-slower-than", "0"}, password).ok());
  ASSERT_TRUE(server.Command({"SET", "e2e-key", "e2e-value"}, password).ok());
  ASSERT_TRUE(server.Command({"RPUSH", "e2e-list", "a", "b", "c"}, password).ok());
  ASSERT_TRUE(server.Command({"PING"}, password).ok());
  WriteConfig(LogInput("*.log") + "  - type: redis\n    hosts: ['" + server.address() +
              "']\n    password: " + password +
              "\n    scan_frequency: 1s\n    idle_timeout: 10s\n" + kToJson);
  auto agent = StartAgent({"-d", "*"});

  const nlohmann::json set = Await("SET e2e-key e2e-value");
  ASSERT_FALSE(set.is_null()) << ErrTail(*agent);
  EXPECT_EQ(set["redis"]["slowlog"]["cmd"], "SET");
  EXPECT_EQ(set["redis"]["slowlog"]["key"], "e2e-key");
  EXPECT_EQ(set["redis"]["slowlog"]["args"], nlohmann::json::array({"e2e-value"}));
  EXPECT_TRUE(set["redis"]["slowlog"]["id"].is_number_integer());
  EXPECT_TRUE(set["redis"]["slowlog"]["duration"]["us"].is_number_integer());
  EXPECT_TRUE(set["event"]["created"].is_string());

  const nlohmann::json rpush = Await("RPUSH e2e-list a b c");
  ASSERT_FALSE(rpush.is_null());
  EXPECT_EQ(rpush["redis"]["slowlog"]["key"], "e2e-list");
  EXPECT_EQ(rpush["redis"]["slowlog"]["args"], nlohmann::json::array({"a", "b", "c"}));
  const nlohmann::json ping = Await("PING");
  ASSERT_FALSE(ping.is_null());
  EXPECT_EQ(ping["redis"]["slowlog"]["key"], "");
  EXPECT_FALSE(ping["redis"]["slowlog"].contains("args"));

  // Commands run later arrive with a later scan; what was shipped is not shipped again.
  ASSERT_TRUE(server.Command({"GET", "e2e-key"}, password).ok());
  ASSERT_FALSE(Await("GET e2e-key").is_null());
  std::this_thread::sleep_for(2500ms);  // two more scans
  Stop(agent);
  int sets = 0;
  for (const auto& e : Events()) sets += e.value("message", "") == "SET e2e-key e2e-value";
  EXPECT_EQ(sets, 1);

  // The debug log did run (so the check below looked at something) and kept the secret out.
  const std::string err = agent->Stderr();
  EXPECT_NE(err.find("Run redis input with hosts"), std::string::npos) << ErrTail(*agent);
  EXPECT_EQ(err.find(password), std::string::npos) << ErrTail(*agent);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    if (!entry.is_regular_file() || entry.path().filename() == "kestrup.yml") continue;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(password), std::string::npos) << entry.path();
  }
}

TEST_F(BrokerInputsTest, MQTTMessagesArriveAlsoAfterTheBrokerRestarted) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.error();
  WriteConfig(LogInput("*.log") + "  - type: mqtt\n    hosts: ['" + broker.url() +
              "']\n    topics: ['plant/#']\n    qos: 1\n" + kToJson);
  auto agent = StartAgent();

  const nlohmann::json first = PublishUntilCollected(broker.port(), "plant/line1", "first", 1);
  ASSERT_FALSE(first.is_null()) << ErrTail(*agent);
  EXPECT_EQ(first["mqtt"]["topic"], "plant/line1");
  EXPECT_EQ(first["mqtt"]["qos"], 1);
  EXPECT_EQ(first["mqtt"]["retained"], false);
  EXPECT_EQ(first["mqtt"]["duplicate"], false);
  EXPECT_TRUE(first["mqtt"]["message_id"].is_number_unsigned());
  const nlohmann::json zero =
      PublishUntilCollected(broker.port(), "plant/line2", "at most once", 0);
  ASSERT_FALSE(zero.is_null());
  EXPECT_EQ(zero["mqtt"]["qos"], 0);

  broker.Stop();
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(broker.Start()) << broker.error();
  // The broker forgot the subscription with the session: only a new one brings this message.
  const nlohmann::json after =
      PublishUntilCollected(broker.port(), "plant/line1", "after restart", 1);
  ASSERT_FALSE(after.is_null()) << ErrTail(*agent);
  EXPECT_EQ(after["mqtt"]["topic"], "plant/line1");
  Stop(agent);
}

}  // namespace
