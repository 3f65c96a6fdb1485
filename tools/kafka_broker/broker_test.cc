/*
 * Runs the mock cluster in the test process and talks to it over TCP through the helpers of
 * testing.h, as an outside client would. Each test starts its own cluster, so topics and injected
 * errors do not leak from one to the next. The first test follows records through a full round
 * trip, the second takes the broker down and up around two produce calls, and the third feeds text
 * lines to Command and checks how the answers begin.
 */
#include "tools/kafka_broker/broker.h"

#include <gtest/gtest.h>

#include <thread>

#include "tools/kafka_broker/testing.h"

namespace tools::kafka_broker {
namespace {

using namespace std::chrono_literals;
using testing::Record;

// The number i is written into key, value, timestamp and header alike, so each record read back
// can be checked on its own. That matters because records of different partitions may arrive in
// any order.
TEST(KafkaBrokerTest, RecordsProducedAreReadBackWithKeysHeadersAndTimestamps) {
  auto broker = KafkaBroker::Start(3);
  ASSERT_TRUE(broker.ok()) << broker.status().message();
  const std::string bootstrap = (*broker)->Bootstrap();
  // Three brokers give three addresses and so two commas.
  EXPECT_EQ(std::count(bootstrap.begin(), bootstrap.end(), ','), 2) << bootstrap;
  ASSERT_TRUE((*broker)->CreateTopic("logs", 4).ok());
  std::vector<Record> records;
  for (int i = 0; i < 40; ++i) {
    records.push_back(Record{.topic = "logs",
                             .partition = i % 4,
                             .key = "k" + std::to_string(i),
                             .value = "v" + std::to_string(i),
                             .timestamp = 1'600'000'000'000 + i,
                             .headers = {{"h", std::to_string(i)}}});
  }
  ASSERT_TRUE(testing::Produce(bootstrap, records).ok());
  auto sizes = testing::PartitionSizes(bootstrap, "logs");
  ASSERT_TRUE(sizes.ok()) << sizes.status().message();
  // Records go to partition i % 4, so 40 of them put exactly 10 in each of the four.
  EXPECT_EQ(*sizes, (std::map<int32_t, int64_t>{{0, 10}, {1, 10}, {2, 10}, {3, 10}}));
  auto got = testing::Consume(bootstrap, "logs", 40);
  ASSERT_EQ(got.size(), 40u);
  for (const Record& r : got) {
    const int i = std::stoi(r.value.substr(1));
    EXPECT_EQ(r.partition, i % 4);
    EXPECT_EQ(r.key, "k" + std::to_string(i));
    EXPECT_EQ(r.timestamp, 1'600'000'000'000 + i);
    // An assertion rather than an expectation, because the next line indexes the first header.
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].second, std::to_string(i));
  }
}

TEST(KafkaBrokerTest, ABrokerDownHoldsRecordsBackUntilItIsUpAgain) {
  auto broker = KafkaBroker::Start(1);
  ASSERT_TRUE(broker.ok());
  ASSERT_TRUE((*broker)->CreateTopic("t", 1).ok());
  const std::string bootstrap = (*broker)->Bootstrap();
  ASSERT_TRUE((*broker)->BrokerDown(1).ok());
  // With the only broker down the record stays undelivered, and Produce gives up after the short
  // time-out of 2s passed here.
  EXPECT_FALSE(testing::Produce(bootstrap, {Record{.topic = "t", .value = "x"}}, 2s).ok());
  ASSERT_TRUE((*broker)->BrokerUp(1).ok());
  EXPECT_TRUE(testing::Produce(bootstrap, {Record{.topic = "t", .value = "y"}}).ok());
  EXPECT_EQ(testing::Consume(bootstrap, "t", 1).size(), 1u);
}

// The rows run in order on one cluster and build on each other: topic a must exist before its
// leader is moved, and brokers taken down are brought up again before the rows that follow.
TEST(KafkaBrokerTest, ControlCommands) {
  auto broker = KafkaBroker::Start(2);
  ASSERT_TRUE(broker.ok());
  KafkaBroker& b = **broker;
  struct Case {
    const char* line;
    const char* answer_prefix;
  } cases[] = {
      {"topic a 3", "ok"},        {"topic b 0", "error: a topic needs"},
      {"down 2", "ok"},           {"up 2", "ok"},
      {"down -1", "ok"},          {"up -1", "ok"},
      {"rtt 1 5", "ok"},          {"error 0 6 2", "ok"},
      {"error 3 5", "ok"},        {"topic-error a 3", "ok"},
      {"topic-error a 0", "ok"},  {"leader a 0 2", "ok"},
      {"jump 3", "error: usage"}, {"topic a", "error: usage"},
      {"down x", "error: usage"}, {"", "error: empty command"},
  };
  for (const Case& c : cases) {
    // rfind with position 0 can match only at the start, so a result of 0 means that the answer
    // begins with the prefix. The rest of a message is left open.
    EXPECT_EQ(b.Command(c.line).rfind(c.answer_prefix, 0), 0u)
        << c.line << " -> " << b.Command(c.line);
  }
}

}  // namespace
}  // namespace tools::kafka_broker
