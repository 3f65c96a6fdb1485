// The agent consumes a topic of the local Kafka cluster through the Kafka input and ships the
// records to the collector; a kill -9 in the middle loses none of them.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <set>
#include <string>

#include "tests/e2e/support/agent_test.h"
#include "tools/kafka_broker/broker.h"
#include "tools/kafka_broker/testing.h"

namespace {

using namespace std::chrono_literals;
using tools::kafka_broker::KafkaBroker;
namespace kt = tools::kafka_broker::testing;

class KafkaInputShippingTest : public e2e::AgentTest {
 protected:
  void SetUp() override {
    auto b = KafkaBroker::Start(1);
    ASSERT_TRUE(b.ok()) << b.status().message();
    broker_ = std::move(*b);
  }

  void WriteInput(const std::string& topic, const std::string& keys = "") {
    WriteConfig("  - type: kafka\n    hosts: ['" + broker_->Bootstrap() + "']\n    topics: [" +
                    topic + "]\n    group_id: e2e\n" + keys +
                    "    processors:\n"
                    "      - rename:\n"
                    "          fields:\n"
                    "            - {from: message, to: json.message}\n"
                    "            - {from: kafka, to: json.kafka}\n",
                "", {.batch_size = 500});
  }

  std::unique_ptr<KafkaBroker> broker_;
};

TEST_F(KafkaInputShippingTest, RecordsArriveWithTheirKafkaFields) {
  ASSERT_TRUE(broker_->CreateTopic("fields", 2).ok());
  ASSERT_TRUE(
      kt::Produce(
          broker_->Bootstrap(),
          {kt::Record{.topic = "fields",
                      .partition = 1,
                      .key = "k",
                      .value = R"({"rows":[{"h":1}]})",
                      .headers = {{"trace:id", "42"}}},
           kt::Record{.topic = "fields", .partition = 0, .value = R"({"rows":[{"a":1},{"b":2}]})"}})
          .ok());
  WriteInput("fields", "    expand_event_list_from_field: rows\n");
  auto agent = StartAgent();
  // The plain record and the two events of the expanded one.
  AwaitCount(3);
  Stop(agent);
  std::map<std::string, nlohmann::json> by_message;
  for (const auto& e : Events()) by_message[e.value("message", "")] = e;
  ASSERT_EQ(by_message.size(), 3u) << ::testing::PrintToString(Lines()) << ErrTail(*agent);
  const nlohmann::json& hello = by_message[R"({"h":1})"];
  EXPECT_EQ(hello["kafka"]["topic"], "fields");
  EXPECT_EQ(hello["kafka"]["partition"], 1);
  EXPECT_EQ(hello["kafka"]["offset"], 0);
  EXPECT_EQ(hello["kafka"]["key"], "k");
  EXPECT_EQ(hello["kafka"]["headers"], nlohmann::json::array({"trace_id: 42"}));
  EXPECT_EQ(by_message[R"({"a":1})"]["kafka"], by_message[R"({"b":2})"]["kafka"]);
  EXPECT_EQ(by_message[R"({"a":1})"]["kafka"]["partition"], 0);
}

// 100,000 records; the agent is killed once a third of them arrived and started again. Every
// record arrives; the ones that arrive twice are records the collector had before the kill whose
// offsets were not committed yet.
TEST_F(KafkaInputShippingTest, AKillLosesNoRecord) {
  constexpr int kRecords = 100'000;
  constexpr int kPartitions = 4;
  ASSERT_TRUE(broker_->CreateTopic("records", kPartitions).ok());
  std::vector<kt::Record> records;
  records.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    records.push_back(kt::Record{
        .topic = "records", .partition = i % kPartitions, .value = "r" + std::to_string(i)});
  }
  ASSERT_TRUE(kt::Produce(broker_->Bootstrap(), records, 120s).ok());
  // A member killed stays in the group until its session times out; a short one lets the new
  // agent take over the partitions sooner.
  WriteInput("records", "    rebalance.timeout: 10s\n");

  auto agent = StartAgent();
  AwaitCount(kRecords / 3, 120s);
  agent->Signal(SIGKILL);
  agent->Wait();
  const std::vector<std::string> before = Collected();

  agent = StartAgent();
  std::multiset<std::string> got;
  const bool all = e2e::WaitFor(
      [&] {
        const std::vector<std::string> now = Collected();
        got = std::multiset<std::string>(now.begin(), now.end());
        return std::set<std::string>(now.begin(), now.end()).size() == kRecords;
      },
      180s);
  Stop(agent);
  ASSERT_TRUE(all) << "distinct records: " << std::set<std::string>(got.begin(), got.end()).size()
                   << "\n"
                   << ErrTail(*agent);
  const std::set<std::string> first_run(before.begin(), before.end());
  size_t duplicates = 0;
  for (auto it = got.begin(); it != got.end(); it = got.upper_bound(*it)) {
    const size_t n = got.count(*it);
    if (n == 1) continue;
    duplicates += n - 1;
    EXPECT_EQ(n, 2u) << *it;
    EXPECT_TRUE(first_run.contains(*it)) << *it << " arrived twice without the kill to explain it";
  }
  std::printf("kafka input: %zu records before the kill, %zu arrived twice\n", before.size(),
              duplicates);
  RecordProperty("duplicates", static_cast<int>(duplicates));
}

}  // namespace
