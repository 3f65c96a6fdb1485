/*
 * Checks histogram statistics against hand-computed values, the shape of the reported group, the
 * uniformity of the sample and recording from several threads. The small cases stay within the
 * sample size, so their results are exact; the larger ones can only check ranges, because the
 * replaced slots are random.
 */
#include "libtorva/monitoring/histogram.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "libtorva/monitoring/snapshot.h"

namespace torva::monitoring {
namespace {

TEST(HistogramTest, StatisticsOfSmallSamples) {
  struct Case {
    std::vector<int64_t> values;
    HistogramStats want;
  };
  // Expected values follow the field order of HistogramStats. For -5 and 5 the median has rank 0.5
  // * 3 = 1.5, halfway between them, so 0; p75 has rank 2.25, past the last value, so it clamps to
  // 5. The descending case also shows that Sample sorts.
  const Case cases[] = {
      {{}, {}},
      {{7}, {7, 7, 7, 0, 7, 7, 7, 7, 7}},
      {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, {1, 10, 5.5, 2.8722813232690143, 5.5, 8.25, 10, 10, 10}},
      {{-5, 5}, {-5, 5, 0, 5, 0, 5, 5, 5, 5}},
  };
  for (const Case& c : cases) {
    Histogram h(16);
    for (int64_t v : c.values) h.Update(v);
    EXPECT_EQ(h.Count(), c.values.size());
    HistogramStats got = ComputeHistogramStats(h.Sample());
    EXPECT_EQ(got.min, c.want.min);
    EXPECT_EQ(got.max, c.want.max);
    EXPECT_DOUBLE_EQ(got.mean, c.want.mean);
    EXPECT_DOUBLE_EQ(got.stddev, c.want.stddev);
    EXPECT_DOUBLE_EQ(got.median, c.want.median);
    EXPECT_DOUBLE_EQ(got.p75, c.want.p75);
    EXPECT_DOUBLE_EQ(got.p95, c.want.p95);
    EXPECT_DOUBLE_EQ(got.p99, c.want.p99);
    EXPECT_DOUBLE_EQ(got.p999, c.want.p999);
  }
}

TEST(HistogramTest, SnapshotsShowTheGroup) {
  Registry root;
  auto h = NewHistogram(&root, "dns.response.ptr", 1028);
  for (int64_t v : {100, 200, 300, 400}) h->Update(v);
  nlohmann::json got = CollectStructSnapshot(root, Mode::kFull)["dns"]["response"]["ptr"];
  // p75 has rank 0.75 * 5 = 3.75, giving 300 + 0.75 * 100 = 375; the higher percentiles clamp to
  // 400.
  nlohmann::json want = nlohmann::json::parse(R"({
    "count": 4, "min": 100, "max": 400, "mean": 250.0, "stddev": 111.80339887498948,
    "median": 250.0, "p75": 375.0, "p95": 400.0, "p99": 400.0, "p999": 400.0})");
  EXPECT_EQ(got, want);
  FlatSnapshot flat = CollectFlatSnapshot(root, Mode::kFull);
  EXPECT_EQ(flat.ints["dns.response.ptr.count"], 4);
  EXPECT_EQ(flat.floats["dns.response.ptr.p75"], 375.0);
}

// Past its size the sample stays a uniform choice from everything recorded: of 100,000 values
// 0..99,999 the 1,028 kept have a mean near 50,000 (its standard error is about 900) and reach
// into the last tenth.
TEST(HistogramTest, ReservoirStaysUniform) {
  Histogram h(1028);
  for (int64_t v = 0; v < 100000; ++v) h.Update(v);
  EXPECT_EQ(h.Count(), 100000u);
  std::vector<int64_t> sample = h.Sample();
  ASSERT_EQ(sample.size(), 1028u);
  HistogramStats s = ComputeHistogramStats(sample);
  // The tolerance is more than six standard errors, since the generator's seed can differ between
  // runs.
  EXPECT_NEAR(s.mean, 50000, 6000);
  EXPECT_GT(s.max, 90000);
  EXPECT_LT(s.min, 10000);
}

TEST(HistogramTest, ManyThreadsRecordWhileReadersRead) {
  Histogram h(64);
  constexpr int kThreads = 4, kUpdates = 50000;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&h, t] {
        // Thread t records 1 + t * 1000 up to (t + 1) * 1000, so together the threads cover 1 to
        // 4,000. A sampled value outside that range would be an unfilled or corrupt slot.
        for (int i = 0; i < kUpdates; ++i) h.Update(1 + t * 1000 + i % 1000);
      });
    }
    for (int r = 0; r < 200; ++r) {
      for (int64_t v : h.Sample()) {
        ASSERT_GE(v, 1);
        ASSERT_LE(v, kThreads * 1000);
      }
    }
  }
  // The jthreads joined at the end of the block above, so the totals are final here.
  EXPECT_EQ(h.Count(), static_cast<uint64_t>(kThreads * kUpdates));
  EXPECT_EQ(h.Sample().size(), 64u);
}

}  // namespace
}  // namespace torva::monitoring
