// Histogram: a metric variable that describes the distribution of recorded values (round-trip
// times, run durations) by a uniform sample of fixed size.
//
//   auto rtt = monitoring::NewHistogram(registry, "response.ptr", 1028);
//   rtt->Update(elapsed_ns);  // two relaxed atomic operations, no lock
//
// The sample is a reservoir: the first `sample_size` values are kept, and the n-th value after
// them replaces a random slot with probability sample_size / n, so that at any time every value
// recorded so far is in the sample with the same probability. Recording is lock-free, so many
// threads may record at once; a read taken while values are recorded may see a slot's old or new
// value.
//
// Read as a group: `count` (every value recorded, not only the sampled ones), `min`, `max` (of
// the sample), and the floats `mean`, `stddev`, `median`, `p75`, `p95`, `p99`, `p999` (of the
// sample; percentiles interpolated between neighbouring sampled values). An empty histogram reads
// as zeros.
//
// Beside the sample, every value is counted in one of fixed buckets (kBucketBounds, for durations
// in nanoseconds, which is what every histogram here records) and added to a sum, so that a
// scraper sees the exact cumulative distribution of every value recorded, not only of the sample.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "libtorva/monitoring/registry.h"

namespace torva::monitoring {

class Histogram;

// A visitor that also implements this interface is offered every histogram before the histogram
// reports itself as a group; returning true takes it whole (the exposition for scrapers reads its
// buckets) and the group is not reported.
class HistogramSink {
 public:
  virtual ~HistogramSink() = default;
  virtual bool OnHistogram(const Histogram& histogram) = 0;
};

class Histogram : public Var {
 public:
  // Upper bounds (inclusive) of the buckets in nanoseconds, from 1 us to 10 s in steps of 1, 2.5
  // and 5; one more bucket takes every larger value.
  static constexpr std::array<int64_t, 22> kBucketBounds = {
      1'000,         2'500,         5'000,         10'000,        25'000,      50'000,
      100'000,       250'000,       500'000,       1'000'000,     2'500'000,   5'000'000,
      10'000'000,    25'000'000,    50'000'000,    100'000'000,   250'000'000, 500'000'000,
      1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000};

  struct Buckets {
    // counts[i]: values in bucket i alone (not cumulative); the last one is above every bound.
    std::array<uint64_t, kBucketBounds.size() + 1> counts{};
    int64_t sum = 0;  // of every value recorded
  };

  // `sample_size` is at least 1.
  explicit Histogram(size_t sample_size);

  void Update(int64_t value);

  // Every value recorded so far.
  uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  // The values in the sample, in ascending order.
  std::vector<int64_t> Sample() const;
  size_t sample_size() const { return size_; }
  // The bucket counts and the sum; values recorded meanwhile may be seen in one and not the other.
  Buckets ReadBuckets() const;

  void Visit(Mode mode, Visitor& v) const override;

 private:
  const size_t size_;
  std::atomic<uint64_t> count_{0};
  std::unique_ptr<std::atomic<int64_t>[]> slots_;
  std::array<std::atomic<uint64_t>, kBucketBounds.size() + 1> buckets_{};
  std::atomic<int64_t> sum_{0};
};

// The statistics a Histogram reports, computed from a sorted sample.
struct HistogramStats {
  int64_t min = 0;
  int64_t max = 0;
  double mean = 0;
  double stddev = 0;
  double median = 0;
  double p75 = 0;
  double p95 = 0;
  double p99 = 0;
  double p999 = 0;
};
HistogramStats ComputeHistogramStats(const std::vector<int64_t>& sorted);

// Adds a new histogram to `registry` (Default() when null). A name already used stops the process.
std::shared_ptr<Histogram> NewHistogram(Registry* registry, std::string_view name,
                                        size_t sample_size, VarOpts opts = {});

}  // namespace torva::monitoring
