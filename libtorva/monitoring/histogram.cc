/*
 * Records values into a fixed-size random sample, exact bucket counts and a running sum, all
 * through relaxed atomics. Update feeds all three; Visit either hands the whole histogram to a
 * sink or sorts a copy of the sample and reports statistics from it. The counters are updated one
 * after another, so a concurrent reader can see a value in one and not yet in another.
 */
#include "libtorva/monitoring/histogram.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "libtorva/monitoring/metrics.h"
#include "libtorva/monitoring/namespace.h"

namespace torva::monitoring {
namespace {

// Marks a slot that no value has reached yet; recorded values never take it.
constexpr int64_t kEmpty = std::numeric_limits<int64_t>::min();

// A uniform number below `bound` from a per-thread xorshift generator: recording must not share
// a generator (or its lock) between threads.
uint64_t RandomBelow(uint64_t bound) {
  thread_local uint64_t state = [] {
    uint64_t seed = std::hash<std::thread::id>()(std::this_thread::get_id()) ^
                    reinterpret_cast<uintptr_t>(&state) ^ 0x9e3779b97f4a7c15ULL;
    // Xorshift maps zero to zero forever, so the state must never start there.
    return seed == 0 ? 1 : seed;
  }();
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  const uint64_t r = state * 0x2545f4914f6cdd1dULL;
  // Taking the high 64 bits of the 128-bit product scales r into [0, bound) without a division.
  // For example, r = 2^63 with bound 10 gives 5.
  return static_cast<uint64_t>((static_cast<unsigned __int128>(r) * bound) >> 64);
}

double Percentile(const std::vector<int64_t>& sorted, double p) {
  const double n = static_cast<double>(sorted.size());
  // The rank is 1-based and may fall between two values. For 1 to 10 and p = 0.75, pos is 8.25, so
  // the result lies a quarter of the way from the 8th value to the 9th: 8.25. Ranks outside the
  // sample clamp to its ends, and `sorted` must not be empty.
  const double pos = p * (n + 1);
  if (pos < 1) return static_cast<double>(sorted.front());
  if (pos >= n) return static_cast<double>(sorted.back());
  const double lower = static_cast<double>(sorted[static_cast<size_t>(pos) - 1]);
  const double upper = static_cast<double>(sorted[static_cast<size_t>(pos)]);
  return lower + (pos - std::floor(pos)) * (upper - lower);
}

}  // namespace

Histogram::Histogram(size_t sample_size)
    : size_(std::max<size_t>(sample_size, 1)), slots_(new std::atomic<int64_t>[size_]) {
  for (size_t i = 0; i < size_; ++i) slots_[i].store(kEmpty, std::memory_order_relaxed);
}

void Histogram::Update(int64_t value) {
  // Shifts the one value reserved as the empty marker, which Sample would otherwise skip.
  if (value == kEmpty) ++value;
  // lower_bound finds the first bound not below the value, which makes bounds inclusive: 1,000
  // falls in bucket 0 and 1,001 in bucket 1. Past the last bound the index is that of the extra
  // bucket.
  const size_t bucket = static_cast<size_t>(
      std::lower_bound(kBucketBounds.begin(), kBucketBounds.end(), value) - kBucketBounds.begin());
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
  // fetch_add hands each caller a different n, so the first size_ recordings fill separate slots
  // without a lock.
  const uint64_t n = count_.fetch_add(1, std::memory_order_relaxed);
  if (n < size_) {
    slots_[n].store(value, std::memory_order_relaxed);
    return;
  }
  // This is value number n + 1, so it enters the sample with probability size_ / (n + 1).
  const uint64_t r = RandomBelow(n + 1);
  if (r < size_) slots_[r].store(value, std::memory_order_relaxed);
}

std::vector<int64_t> Histogram::Sample() const {
  std::vector<int64_t> values;
  const size_t filled = static_cast<size_t>(std::min<uint64_t>(Count(), size_));
  values.reserve(filled);
  for (size_t i = 0; i < filled; ++i) {
    int64_t v = slots_[i].load(std::memory_order_relaxed);
    // A slot claimed by a recording that has not stored its value yet.
    if (v != kEmpty) values.push_back(v);
  }
  std::sort(values.begin(), values.end());
  return values;
}

Histogram::Buckets Histogram::ReadBuckets() const {
  Buckets b;
  for (size_t i = 0; i < buckets_.size(); ++i)
    b.counts[i] = buckets_[i].load(std::memory_order_relaxed);
  b.sum = sum_.load(std::memory_order_relaxed);
  return b;
}

HistogramStats ComputeHistogramStats(const std::vector<int64_t>& sorted) {
  HistogramStats s;
  if (sorted.empty()) return s;
  s.min = sorted.front();
  s.max = sorted.back();
  double sum = 0;
  for (int64_t v : sorted) sum += static_cast<double>(v);
  const double n = static_cast<double>(sorted.size());
  s.mean = sum / n;
  if (sorted.size() > 1) {
    double squares = 0;
    for (int64_t v : sorted) {
      const double d = static_cast<double>(v) - s.mean;
      squares += d * d;
    }
    // Divides by n, not n - 1: for -5 and 5 this is sqrt(50 / 2) = 5.
    s.stddev = std::sqrt(squares / n);
  }
  s.median = Percentile(sorted, 0.5);
  s.p75 = Percentile(sorted, 0.75);
  s.p95 = Percentile(sorted, 0.95);
  s.p99 = Percentile(sorted, 0.99);
  s.p999 = Percentile(sorted, 0.999);
  return s;
}

void Histogram::Visit(Mode, Visitor& v) const {
  if (auto* sink = dynamic_cast<HistogramSink*>(&v); sink != nullptr && sink->OnHistogram(*this)) {
    return;
  }
  const uint64_t count = Count();
  const HistogramStats s = ComputeHistogramStats(Sample());
  v.OnRegistryStart();
  // Clearing the top bit keeps the count non-negative as a signed integer.
  ReportInt(v, "count", static_cast<int64_t>(count & 0x7fffffffffffffffULL));
  ReportInt(v, "min", s.min);
  ReportInt(v, "max", s.max);
  ReportFloat(v, "mean", s.mean);
  ReportFloat(v, "stddev", s.stddev);
  ReportFloat(v, "median", s.median);
  ReportFloat(v, "p75", s.p75);
  ReportFloat(v, "p95", s.p95);
  ReportFloat(v, "p99", s.p99);
  ReportFloat(v, "p999", s.p999);
  v.OnRegistryFinished();
}

std::shared_ptr<Histogram> NewHistogram(Registry* registry, std::string_view name,
                                        size_t sample_size, VarOpts opts) {
  auto h = std::make_shared<Histogram>(sample_size);
  MustAdd(registry != nullptr ? registry : Default(), name, h, opts.mode);
  return h;
}

}  // namespace torva::monitoring
