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
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "libtorva/monitoring/registry.h"

namespace torva::monitoring {

class Histogram : public Var {
 public:
  // `sample_size` is at least 1.
  explicit Histogram(size_t sample_size);

  void Update(int64_t value);

  // Every value recorded so far.
  uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  // The values in the sample, in ascending order.
  std::vector<int64_t> Sample() const;
  size_t sample_size() const { return size_; }

  void Visit(Mode mode, Visitor& v) const override;

 private:
  const size_t size_;
  std::atomic<uint64_t> count_{0};
  std::unique_ptr<std::atomic<int64_t>[]> slots_;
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
