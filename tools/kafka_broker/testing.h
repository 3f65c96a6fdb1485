// Plain Kafka clients for tests: produce records to and read records back from a cluster, with
// librdkafka and nothing of the agent in between. For tests only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace tools::kafka_broker::testing {

struct Record {
  std::string topic{};
  int32_t partition = -1;
  int64_t offset = -1;
  std::optional<std::string> key{};
  std::string value{};
  // Milliseconds since the epoch; nullopt when the record carries none.
  std::optional<int64_t> timestamp{};
  std::vector<std::pair<std::string, std::string>> headers{};
};

// Produces `records` (topic, key, value, headers and, when set, timestamp and partition are
// used) and waits until every one is delivered. Fails naming the first delivery error.
platform::Status Produce(const std::string& bootstrap, const std::vector<Record>& records,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Reads `topic` from its beginning (all partitions, no consumer group) until `count` records
// arrived or `timeout` passed, and returns what arrived.
std::vector<Record> Consume(const std::string& bootstrap, const std::string& topic, size_t count,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The number of records in each partition of `topic` (high watermarks).
platform::Result<std::map<int32_t, int64_t>> PartitionSizes(const std::string& bootstrap,
                                                            const std::string& topic);

// The offsets `group` has committed for partitions 0 to `partitions`-1 of `topic`; -1 where the
// group committed none. Asks the group's coordinator without joining the group.
platform::Result<std::map<int32_t, int64_t>> Committed(const std::string& bootstrap,
                                                       const std::string& group,
                                                       const std::string& topic, int partitions);

}  // namespace tools::kafka_broker::testing
