/*
 * Picks a partition for each record. Partitioner::Partition keeps a record's earlier choice while
 * the partition count is unchanged; otherwise it asks the strategy built by NewStrategy and stores
 * the answer in the record and the event's cache. The strategies choose at random, in turn, or by
 * a hash of the record's key or of event fields. Their counters and random generators have no lock
 * of their own and rely on the one Partition holds.
 */
#include "libtorva/outputs/kafka/partitioner.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

namespace torva::outputs::kafka {

using platform::Status;

// Continues from the `hash` passed in, so several values can be chained by feeding each result
// into the next call; empty input returns it unchanged. The loop variable is unsigned so that
// bytes from 0x80 up are not sign-extended into the high bits. Wrapping at 32 bits is part of the
// algorithm.
uint32_t Fnv1a(std::string_view bytes, uint32_t hash) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

// Reads the hash as a signed number and takes its absolute value, in 64 bits because -2^31 has no
// positive counterpart in 32. For 4294967291 and 5 partitions that is -5, then 5, then partition
// 0, where an unsigned remainder would give 1. `count` is the divisor and must be positive.
int32_t HashPartition(uint32_t hash, int32_t count) {
  int64_t p = static_cast<int32_t>(hash);
  if (p < 0) p = -p;
  return static_cast<int32_t>(p % count);
}

namespace {

// Shifting puts the lowest byte first on any machine: a 64-bit 258 becomes 02 01 and six zero
// bytes. The view points into the caller's `buf` and must not outlive it.
template <typename T>
std::string_view LittleEndian(T v, char (&buf)[sizeof(T)]) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    buf[i] = static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff);
  }
  return std::string_view(buf, sizeof(T));
}

// Keeps one random partition for `group_events` calls, then draws again; draws are independent, so
// two groups in a row may share a partition. The counter starts at the limit to force a draw on
// the first call.
class RandomStrategy final : public Strategy {
 public:
  RandomStrategy(int64_t group_events, uint64_t seed)
      : group_events_(group_events), counter_(group_events), rng_(seed) {}
  platform::Result<int32_t> Choose(PartitionInput&, int32_t count) override {
    if (counter_ >= group_events_) {
      counter_ = 0;
      partition_ = std::uniform_int_distribution<int32_t>(0, count - 1)(rng_);
    }
    ++counter_;
    // A partition drawn while the topic had more partitions than now.
    if (partition_ >= count)
      partition_ = std::uniform_int_distribution<int32_t>(0, count - 1)(rng_);
    return partition_;
  }

 private:
  const int64_t group_events_;
  int64_t counter_;
  int32_t partition_ = 0;
  std::mt19937_64 rng_;
};

// Moves to the next partition after every `group_events` calls, wrapping to 0. With 4 partitions,
// a current partition of 2 and groups of 5, the next group goes to 3 and the one after it to 0.
class RoundRobinStrategy final : public Strategy {
 public:
  RoundRobinStrategy(int64_t group_events, uint64_t seed)
      : group_events_(group_events),
        counter_(group_events),
        partition_(static_cast<int32_t>(seed & 0x7fffffff)) {}
  platform::Result<int32_t> Choose(PartitionInput&, int32_t count) override {
    if (counter_ >= group_events_) {
      counter_ = 0;
      ++partition_;
      if (partition_ >= count || partition_ < 0) partition_ = 0;
    }
    ++counter_;
    // The count can shrink in the middle of a group, when no step is taken, so the bound is
    // checked again here.
    if (partition_ >= count) partition_ = 0;
    return partition_;
  }

 private:
  const int64_t group_events_;
  int64_t counter_;
  int32_t partition_;
};

// Equal keys share a partition as long as the count stays the same. A record without a key gets a
// fresh random draw on each call and is not marked as hashed.
class KeyHashStrategy final : public Strategy {
 public:
  explicit KeyHashStrategy(uint64_t seed) : rng_(seed) {}
  platform::Result<int32_t> Choose(PartitionInput& r, int32_t count) override {
    if (!r.key.has_value()) return std::uniform_int_distribution<int32_t>(0, count - 1)(rng_);
    // The hash does not depend on the count, so it is kept in the record and only the remainder is
    // taken anew: hash 10 gives partition 2 of 4, but 1 of 3.
    if (!r.hashed) {
      r.hash = Fnv1a(*r.key);
      r.hashed = true;
    }
    return HashPartition(r.hash, count);
  }

 private:
  std::mt19937_64 rng_;
};

class FieldHashStrategy final : public Strategy {
 public:
  FieldHashStrategy(std::vector<std::string> fields, bool random, uint64_t seed)
      : fields_(std::move(fields)), random_(random), rng_(seed) {}
  platform::Result<int32_t> Choose(PartitionInput& r, int32_t count) override {
    if (!r.hashed) {
      Status st = Hash(r);
      if (!st.ok()) {
        // Without `random_`, the error goes back to Partition, which falls back to a fixed
        // partition, and `hashed` stays false, so a later call tries again. With it, the random
        // number is stored like a real hash and reused for this record.
        if (!random_) {
          log_.Errorf("Hashing partition key failed: {}", st.message());
          return st;
        }
        r.hash = static_cast<uint32_t>(rng_());
      }
      r.hashed = true;
    }
    return HashPartition(r.hash, count);
  }

 private:
  // Chains the field values in configured order, so reordering the fields changes the result.
  // Working in a local leaves `r.hash` untouched when a later field is missing or cannot be
  // hashed. `r.event` must be set.
  Status Hash(PartitionInput& r) {
    uint32_t h = 2166136261u;
    for (const std::string& field : fields_) {
      SKARVEL_ASSIGN_OR_RETURN(common::Value v, r.event->content.GetValue(field));
      SKARVEL_RETURN_IF_ERROR(HashValue(v, &h));
    }
    r.hash = h;
    return Status::OK();
  }

  const std::vector<std::string> fields_;
  const bool random_;
  std::mt19937_64 rng_;
  logp::Logger log_{"kafka"};
};

}  // namespace

// Extends `*hash` by the value's bytes and leaves it alone on error. The kind decides the bytes:
// integer 1 adds eight, the text "1" one. Changing an encoding would move existing values to other
// partitions.
Status HashValue(const common::Value& value, uint32_t* hash) {
  using Kind = common::Value::Kind;
  switch (value.kind()) {
    case Kind::kString:
      *hash = Fnv1a(*value.AsString(), *hash);
      return Status::OK();
    case Kind::kInt: {
      char buf[8];
      *hash = Fnv1a(LittleEndian(*value.AsInt(), buf), *hash);
      return Status::OK();
    }
    case Kind::kUint: {
      char buf[8];
      *hash = Fnv1a(LittleEndian(*value.AsUint(), buf), *hash);
      return Status::OK();
    }
    case Kind::kBool: {
      const char b = *value.AsBool() ? 1 : 0;
      *hash = Fnv1a(std::string_view(&b, 1), *hash);
      return Status::OK();
    }
    case Kind::kDouble:
    case Kind::kFloat: {
      // Both widths are narrowed to float and hashed as the shortest decimal text, so 0.1 hashes
      // as "0.1" from either.
      const double d = value.AsDouble() != nullptr ? *value.AsDouble() : value.AsFloat()->value;
      char buf[64];
      auto [end, ec] =
          std::to_chars(buf, buf + sizeof(buf), static_cast<float>(d), std::chars_format::general);
      *hash = Fnv1a(std::string_view(buf, static_cast<size_t>(end - buf)), *hash);
      return Status::OK();
    }
    case Kind::kTime:
      *hash = Fnv1a(value.String(), *hash);
      return Status::OK();
    default:
      return Status::Invalid(fmt::format("can not hash key '{}' of unknown type", value.String()));
  }
}

// Each call advances the shared generator once, giving every strategy its own random sequence.
// Hashing without configured fields means hashing the record's key.
std::unique_ptr<Strategy> NewStrategy(const PartitionSettings& s, std::mt19937_64& seed) {
  const uint64_t own = seed();
  switch (s.strategy) {
    case PartitionSettings::Strategy::kRandom:
      return std::make_unique<RandomStrategy>(s.group_events, own);
    case PartitionSettings::Strategy::kRoundRobin:
      return std::make_unique<RoundRobinStrategy>(s.group_events, own);
    case PartitionSettings::Strategy::kHash:
      if (s.fields.empty()) return std::make_unique<KeyHashStrategy>(own);
      return std::make_unique<FieldHashStrategy>(s.fields, s.random, own);
  }
  // Partition calls the strategy without a null test, so a strategy added to the settings needs a
  // case above.
  return nullptr;
}

Partitioner::Partitioner(const PartitionSettings& settings, std::unique_ptr<Strategy> strategy)
    : reachable_only_(settings.reachable_only), strategy_(std::move(strategy)) {}

int32_t Partitioner::Partition(PartitionInput& record, int32_t count,
                               std::optional<std::span<const int32_t>> available) {
  std::lock_guard lock(mu_);
  if (count == last_count_ && record.partition >= 0 && record.partition < count) {
    return record.partition;
  }
  int32_t p = 0;
  // The strategy picks a position in the list, not a partition number: from {1, 4, 6}, choice 2
  // means partition 6. An absent or empty list opens all `count` partitions. A failed choice takes
  // the first entry, or partition 0.
  if (available.has_value() && !available->empty()) {
    auto chosen = strategy_->Choose(record, static_cast<int32_t>(available->size()));
    p = chosen.ok() ? (*available)[static_cast<size_t>(*chosen)] : (*available)[0];
  } else {
    auto chosen = strategy_->Choose(record, count);
    p = chosen.ok() ? *chosen : 0;
  }
  record.partition = p;
  last_count_ = count;
  if (record.event != nullptr) {
    auto put = record.event->cache.Put("partition", common::Value(static_cast<int64_t>(p)));
    // A failed cache write is only logged, because the choice already stands in the record.
    if (!put.ok()) {
      static const logp::Logger log("kafka");
      log.Errorf("setting kafka partition in publisher event failed: {}", put.status().message());
    }
  }
  return p;
}

}  // namespace torva::outputs::kafka
