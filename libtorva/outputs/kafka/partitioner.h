// How the Kafka output chooses a record's partition: the strategies of `partition` (random, round
// robin, hash of the key or of event fields), and the per-topic Partitioner that keeps the
// partition of a resent record.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libtorva/logp/logger.h"
#include "libtorva/outputs/kafka/settings.h"
#include "libtorva/publisher/event.h"
#include "platform/status.h"

namespace torva::outputs::kafka {

// What a strategy sees of a record.
struct PartitionInput {
  publisher::Event* event = nullptr;  // its output cache remembers the partition
  std::optional<std::string_view> key{};
  // The hash of a key or of fields, computed once per record and kept here.
  uint32_t hash = 0;
  bool hashed = false;
  int32_t partition = -1;  // -1 until assigned
};

// One strategy instance, asked for a partition in [0, count).
class Strategy {
 public:
  virtual ~Strategy() = default;
  virtual platform::Result<int32_t> Choose(PartitionInput& record, int32_t count) = 0;
};

// 32-bit FNV-1a.
uint32_t Fnv1a(std::string_view bytes, uint32_t hash = 2166136261u);
// The partition of a hash: the hash read as a signed 32-bit number, made non-negative (in 64
// bits, so that the smallest number does not stay negative), modulo `count`.
int32_t HashPartition(uint32_t hash, int32_t count);
// Adds `value`'s bytes to an FNV-1a hash: texts as their bytes, integers as 8 little-endian bytes,
// floats as their shortest decimal text at single precision, booleans as one byte, times as their
// text. Other values fail with "can not hash key '<value>' of unknown type".
platform::Status HashValue(const common::Value& value, uint32_t* hash);

// Makes a new strategy instance of `settings`; each draws its own random generator from `seed`.
std::unique_ptr<Strategy> NewStrategy(const PartitionSettings& settings, std::mt19937_64& seed);

// The partitioner of one topic. Thread-safe: the Kafka client may call it from several threads.
class Partitioner {
 public:
  Partitioner(const PartitionSettings& settings, std::unique_ptr<Strategy> strategy);

  // Chooses the partition of `record` among `count` partitions. A resent record that already has
  // a partition below `count`, while the count is the one seen at this partitioner's last choice,
  // keeps it. Otherwise the strategy chooses (a failure gives partition 0). With `available` (the
  // partitions whose leader is reachable, for reachable_only), the strategy chooses among those.
  // The result is stored in the record and in the event's output cache under "partition".
  int32_t Partition(PartitionInput& record, int32_t count,
                    std::optional<std::span<const int32_t>> available = std::nullopt);

  // Whether every partition must be available (reachable_only off).
  bool RequiresConsistency() const { return !reachable_only_; }

 private:
  const bool reachable_only_;
  std::mutex mu_;
  std::unique_ptr<Strategy> strategy_;
  int32_t last_count_ = -1;
};

}  // namespace torva::outputs::kafka
