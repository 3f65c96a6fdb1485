/*
 * Checks how records get their partitions, from the hash functions through the strategies up to
 * the partitioner that wraps one, together with the settings errors and the retry wait. Most tests
 * turn a yaml snippet into settings, build a strategy from them and ask it for partitions
 * directly. The partitioner tests hand that strategy over and then watch when it is asked again.
 * Random generators get fixed seeds, so a run repeats its draws, and checks of random results
 * still use ranges or sets instead of exact values.
 */
#include "libtorva/outputs/kafka/partitioner.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "libtorva/logp/observer.h"
#include "libtorva/outputs/kafka/client.h"

namespace torva::outputs::kafka {
namespace {

using common::MapStr;

// Takes the whole document and picks its `partition` section. A text without that section, such as
// "{}", ends in the default settings, which hash the key. Settings that fail to parse are recorded
// as a test failure and replaced by the defaults.
PartitionSettings Parse(const std::string& yaml) {
  auto c = cfg::NewConfigFrom(yaml);
  EXPECT_TRUE(c.ok());
  auto child = c->Child("partition");
  auto s = PartitionSettings::FromConfig(child.ok() ? *child : cfg::Config());
  EXPECT_TRUE(s.ok()) << s.status().message();
  return s.ok() ? *s : PartitionSettings{};
}

// Count 7 tells the signed reading from the unsigned one: 1080231576 % 7 is 4, while the same bits
// read as 3214735720 would give 0.
TEST(FnvTest, KnownValuesAndNonNegativePartitions) {
  EXPECT_EQ(Fnv1a(""), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a("a"), 0xe40c292cu);
  EXPECT_EQ(Fnv1a("foobar"), 0xbf9cf968u);
  // The hash read as a signed number: 0xbf9cf968 is -1080231576.
  EXPECT_EQ(HashPartition(0xbf9cf968u, 7), 1080231576 % 7);
  // The smallest 32-bit number has no positive counterpart in 32 bits.
  for (int32_t count : {1, 3, 5, 7, 10}) {
    // Widened to 64 bits the magnitude is 2147483648, so count 3 gives 2, count 10 gives 8 and
    // count 1 gives 0.
    const int32_t p = HashPartition(0x80000000u, count);
    EXPECT_GE(p, 0);
    EXPECT_LT(p, count);
  }
}

TEST(HashValueTest, EachKindContributesItsBytes) {
  auto hash = [](const common::Value& v) {
    // The same start value as the default of Fnv1a, so that both sides of the comparisons below
    // begin alike.
    uint32_t h = 2166136261u;
    EXPECT_TRUE(HashValue(v, &h).ok()) << v.String();
    return h;
  };
  EXPECT_EQ(hash("web-1"), Fnv1a("web-1"));
  // The length is passed because the literal contains zero bytes; without it the view would end at
  // the first one.
  EXPECT_EQ(hash(int64_t{1}), Fnv1a(std::string_view("\x01\0\0\0\0\0\0\0", 8)));
  EXPECT_EQ(hash(true), Fnv1a(std::string_view("\x01", 1)));
  EXPECT_EQ(hash(1.5), Fnv1a("1.5"));
  EXPECT_EQ(hash(0.1), Fnv1a("0.1"));  // single precision: not 0.10000000000000001
  uint32_t h = 0;
  auto st = HashValue(common::Value(MapStr{{"a", 1}}), &h);
  EXPECT_EQ(st.message(), "can not hash key '{\"a\":1}' of unknown type");
}

// Each call gets a fresh record without key, event or earlier partition, so differences between
// the results come from the strategy's own state alone.
std::vector<int32_t> Choices(Strategy& s, int n, int32_t count) {
  std::vector<int32_t> out;
  for (int i = 0; i < n; ++i) {
    PartitionInput in;
    auto p = s.Choose(in, count);
    EXPECT_TRUE(p.ok());
    out.push_back(*p);
  }
  return out;
}

TEST(StrategyTest, RoundRobinKeepsGroupsTogetherAndWraps) {
  std::mt19937_64 seed(7);
  auto s = NewStrategy(Parse("partition.round_robin.group_events: 3"), seed);
  auto got = Choices(*s, 30, 4);
  // The first partition is left open, so only neighbours are compared. With groups of 3, results 0
  // to 2 are equal and result 3 is one higher, with 3 wrapping to 0.
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_GE(got[i], 0);
    ASSERT_LT(got[i], 4);
    if (i % 3 != 0) {
      EXPECT_EQ(got[i], got[i - 1]) << i;
    } else if (i > 0) {
      EXPECT_EQ(got[i], (got[i - 1] + 1) % 4) << i;
    }
  }
}

TEST(StrategyTest, RandomChangesAfterEachGroupAndSpreadsEvenly) {
  std::mt19937_64 seed(11);
  auto s = NewStrategy(Parse("partition.random.group_events: 2"), seed);
  // 8000 choices in groups of 2 are 4000 draws, about 1000 for each of the 4 partitions, hence
  // about 2000 records each. The tolerance of 300 is more than five standard deviations.
  auto got = Choices(*s, 8000, 4);
  std::map<int32_t, int> counts;
  for (size_t i = 0; i < got.size(); ++i) {
    if (i % 2 == 1) {
      EXPECT_EQ(got[i], got[i - 1]);
    }
    ++counts[got[i]];
  }
  // A partition that was never chosen has no entry in the map, so the loop below could not notice
  // it.
  ASSERT_EQ(counts.size(), 4u);
  for (auto [p, n] : counts) EXPECT_NEAR(n, 2000, 300) << p;
}

TEST(StrategyTest, KeyHashIsStablePerKeyAndRandomWithoutKey) {
  std::mt19937_64 seed(3);
  auto s = NewStrategy(Parse("{}"), seed);
  std::set<int32_t> keyless;
  for (int i = 0; i < 200; ++i) {
    PartitionInput a;
    a.key = "host-a";
    EXPECT_EQ(*s->Choose(a, 6), HashPartition(Fnv1a("host-a"), 6));
    EXPECT_TRUE(a.hashed);
    PartitionInput none;
    keyless.insert(*s->Choose(none, 6));
  }
  EXPECT_EQ(keyless.size(), 6u);
}

TEST(StrategyTest, FieldHashByHostAndItsFailures) {
  auto logs = logp::ObserveLogs(logp::Level::kInfo);
  std::mt19937_64 seed(5);
  auto by_host = NewStrategy(Parse("partition.hash.hash: [host.name]"), seed);
  // With `random: false` a missing field is an error; with the default, as in `by_host`, it is
  // replaced by a random hash.
  auto strict = NewStrategy(Parse("partition.hash: {hash: [host.name], random: false}"), seed);
  auto event = [](MapStr fields) {
    publisher::Event e;
    e.content.fields = std::move(fields);
    return e;
  };
  std::set<int32_t> for_web1;
  std::set<int32_t> missing;
  for (int i = 0; i < 100; ++i) {
    // `n` differs in each event but is not a configured field, so it must not influence the
    // partition.
    publisher::Event web1 = event(MapStr{{"host", MapStr{{"name", "web-1"}}}, {"n", i}});
    PartitionInput in{.event = &web1};
    for_web1.insert(*by_host->Choose(in, 8));
    publisher::Event none = event(MapStr{{"n", i}});
    PartitionInput m{.event = &none};
    missing.insert(*by_host->Choose(m, 8));
  }
  EXPECT_EQ(for_web1.size(), 1u);
  uint32_t h = 2166136261u;
  ASSERT_TRUE(HashValue("web-1", &h).ok());
  EXPECT_EQ(*for_web1.begin(), HashPartition(h, 8));
  EXPECT_GT(missing.size(), 4u) << "a missing field gives a random hash";

  publisher::Event none = event(MapStr{{"n", 1}});
  PartitionInput m{.event = &none};
  EXPECT_FALSE(strict->Choose(m, 8).ok());
  bool logged = false;
  for (const auto& e : logs->Entries()) {
    // rfind with position 0 tests only for a prefix, so the rest of the message stays free.
    logged |= e.message.rfind("Hashing partition key failed: ", 0) == 0;
  }
  EXPECT_TRUE(logged);
  // The partitioner places a record whose strategy failed in partition 0.
  Partitioner p(Parse("partition.hash: {hash: [host.name], random: false}"), std::move(strict));
  PartitionInput again{.event = &none};
  EXPECT_EQ(p.Partition(again, 8), 0);
}

TEST(PartitionerTest, AResentRecordKeepsItsPartitionWhileTheCountStays) {
  std::mt19937_64 seed(1);
  // Groups of one make round robin move on at every choice. A partition that stays the same
  // therefore shows that the strategy was not asked.
  PartitionSettings settings = Parse("partition.round_robin.group_events: 1");
  Partitioner p(settings, NewStrategy(settings, seed));
  publisher::Event e;
  PartitionInput first{.event = &e};
  const int32_t chosen = p.Partition(first, 5);
  auto cached = e.cache.GetValue("partition");
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(*(*cached)->AsInt(), chosen);
  // Resent: it comes back with its partition and keeps it, however often.
  for (int i = 0; i < 4; ++i) {
    PartitionInput resent{.event = &e, .partition = chosen};
    EXPECT_EQ(p.Partition(resent, 5), chosen);
  }
  // The topic grew: the strategy chooses anew.
  PartitionInput after_growth{.event = &e, .partition = chosen};
  // Count 6 differs from the 5 of the last choice, so the old partition is given up although it is
  // still in range.
  p.Partition(after_growth, 6);
  // The event's cache still holds a partition from before, but the record says -1, and it is the
  // record that decides.
  PartitionInput next{.event = &e, .partition = -1};
  EXPECT_NE(p.Partition(next, 6), after_growth.partition) << "round robin moved on";
  // Only reachable partitions are chosen.
  const int32_t up[] = {1, 4};
  for (int i = 0; i < 6; ++i) {
    PartitionInput r{.event = &e};
    // The results must be entries of the list, not positions in it: position 0 would fail here.
    const int32_t got = p.Partition(r, 7, std::span<const int32_t>(up));
    EXPECT_TRUE(got == 1 || got == 4) << got;
  }
  EXPECT_TRUE(p.RequiresConsistency());
  PartitionSettings reachable = Parse("partition.random.reachable_only: true");
  EXPECT_FALSE(Partitioner(reachable, NewStrategy(reachable, seed)).RequiresConsistency());
}

// The first two errors come from FromConfig itself; the third comes from the "min=1" rule in
// GroupedPartitionConfig and is recognised by the field's name.
TEST(PartitionSettingsTest, Errors) {
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"partition: {random: {}, hash: {}}", "Too many partitioners"},
      {"partition.sticky: {}", "unknown kafka partition mode sticky"},
      {"partition.random.group_events: 0", "group_events"},
  };
  for (const Case& c : cases) {
    auto cfg = cfg::NewConfigFrom(c.yaml);
    ASSERT_TRUE(cfg.ok());
    auto s = PartitionSettings::FromConfig(*cfg->Child("partition"));
    ASSERT_FALSE(s.ok()) << c.yaml;
    EXPECT_NE(s.status().message().find(c.error), std::string::npos) << s.status().message();
  }
}

// The wait lies between half and all of init * 2^r, capped at max. For r = 5 that is 32000, so
// 16000 to 32000; for r = 6 the 64000 is cut to 60000, and r = 50 stays there.
TEST(RetryBackoffTest, DoublesFromInitUpToMaxWithHalfJitter) {
  std::mt19937_64 rng(9);
  using std::chrono::milliseconds;
  struct Case {
    int r;
    int64_t lo, hi;
  } cases[] = {
      {0, 500, 1000}, {1, 1000, 2000}, {5, 16000, 32000}, {6, 30000, 60000}, {50, 30000, 60000}};
  for (const Case& c : cases) {
    int64_t seen_lo = INT64_MAX, seen_hi = 0;
    for (int i = 0; i < 400; ++i) {
      const int64_t w = RetryBackoff(c.r, milliseconds(1000), milliseconds(60000), rng).count();
      ASSERT_GE(w, c.lo) << c.r;
      ASSERT_LE(w, c.hi) << c.r;
      seen_lo = std::min(seen_lo, w);
      seen_hi = std::max(seen_hi, w);
    }
    // Staying within the bounds would also hold for a constant wait, so the 400 draws must reach
    // the lowest and the highest quarter of the range.
    EXPECT_LT(seen_lo, c.lo + (c.hi - c.lo) / 4) << "the jitter reaches down, r=" << c.r;
    EXPECT_GT(seen_hi, c.hi - (c.hi - c.lo) / 4) << "and up, r=" << c.r;
  }
  EXPECT_EQ(RetryBackoff(3, milliseconds(0), milliseconds(100), rng).count(), 0);
}

}  // namespace
}  // namespace torva::outputs::kafka
