// The agent ships log lines through the Kafka output to the local Kafka cluster.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "tests/e2e/support/agent_test.h"
#include "tools/kafka_broker/broker.h"
#include "tools/kafka_broker/testing.h"

namespace {

using json = nlohmann::json;
using tools::kafka_broker::KafkaBroker;
namespace kt = tools::kafka_broker::testing;

class KafkaShippingTest : public e2e::AgentTest {
 protected:
  void SetUp() override {
    auto b = KafkaBroker::Start(3);
    ASSERT_TRUE(b.ok()) << b.status().message();
    broker_ = std::move(*b);
  }

  void WriteOutput(const std::string& output_keys) {
    ConfigOptions options;
    options.output_yaml =
        "output.kafka:\n  hosts: [\"" + broker_->Bootstrap() + "\"]\n" + output_keys;
    WriteConfig(LogInput("*.log", "    close_eof: true\n"), "", options);
  }

  std::unique_ptr<KafkaBroker> broker_;
};

// 100,000 lines with `run --once`: every one lands in the topic exactly once, as the JSON codec's
// document of its event, spread over the partitions.
TEST_F(KafkaShippingTest, RunOnceShipsEveryLineOnceIntoTheTopic) {
  constexpr int kLines = 100'000;
  // Eight partitions: the local cluster keeps only the newest 100,000 records or 5 MB of each.
  ASSERT_TRUE(broker_->CreateTopic("lines", 8).ok());
  std::string text;
  for (int i = 0; i < kLines; ++i) text += "line " + std::to_string(i) + "\n";
  e2e::WriteFile(log("a.log"), text);
  WriteOutput("  topic: lines\n  compression: lz4\n");
  std::string out, err;
  ASSERT_EQ(Skarvel({"run", "--once", "-e"}, &out, &err), 0) << err;

  auto sizes = kt::PartitionSizes(broker_->Bootstrap(), "lines");
  ASSERT_TRUE(sizes.ok()) << sizes.status().message();
  int64_t total = 0;
  for (auto [p, n] : *sizes) {
    EXPECT_GT(n, 0) << "partition " << p;
    total += n;
  }
  EXPECT_EQ(total, kLines);
  const std::vector<kt::Record> records = kt::Consume(broker_->Bootstrap(), "lines", kLines);
  ASSERT_EQ(records.size(), static_cast<size_t>(kLines));
  std::set<std::string> seen;
  for (const kt::Record& r : records) {
    const json doc = json::parse(r.value);
    EXPECT_EQ(doc["log"]["file"]["path"], log("a.log"));
    EXPECT_TRUE(seen.insert(doc["message"].get<std::string>()).second) << r.value;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kLines));
  EXPECT_TRUE(seen.contains("line 0"));
  EXPECT_TRUE(seen.contains("line 99999"));
  // The registry went to the end of the file: every line was acknowledged by the output.
  EXPECT_TRUE(
      AwaitRegistry(log("a.log"), static_cast<int64_t>(text.size()), std::chrono::seconds(5)));
}

}  // namespace
