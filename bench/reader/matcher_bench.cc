// The matcher's literal fast paths against RE2 on the same patterns and lines.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "libtorva/common/match/matcher.h"

namespace {

// Both benchmarks index this list by their argument, so equal arguments compare the same pattern.
const std::vector<std::string>& Patterns() {
  static const std::vector<std::string> p = {
      "error",      "^error",        "^2024-06-01 10:00:00 INFO$",
      "error|warn", "^(ERROR|WARN)", "^\\d{4}-\\d{2}-\\d{2}",
      "^$",         "^\\s*$",
  };
  return p;
}

// Matching is case-sensitive, so most patterns measure misses: "^(ERROR|WARN)" hits only the last
// line, the date pattern hits the first and third, and the other six hit none.
const std::vector<std::string>& Lines() {
  static const std::vector<std::string> lines = {
      "2024-06-01 10:00:00 INFO [worker-3] request handled path=/api/v1/items/abcdefghij in 3ms",
      "    at com.example.Service.handle(Service.java:42) caused by connection reset by peer",
      "2024-06-01 10:00:01 WARN [worker-7] slow request path=/api/v1/search?q=xyz took 1200ms",
      "ERROR 2024-06-01 10:00:02 [db] connection pool exhausted, waiting for a free connection",
  };
  return lines;
}

void BM_Matcher(benchmark::State& state) {
  const std::string& pattern = Patterns()[state.range(0)];
  // Compiled before the loop, so only matching is timed.
  auto m = torva::common::match::Matcher::Compile(pattern).value();
  size_t hits = 0;
  for (auto _ : state) {
    for (const auto& l : Lines()) hits += m.Match(l);
  }
  benchmark::DoNotOptimize(hits);
  state.SetLabel(pattern + " " + m.String());
  // One item is one line, so an iteration counts four; BM_RE2 counts the same way, which makes the
  // two rates comparable.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Lines().size()));
}

void BM_RE2(benchmark::State& state) {
  const std::string& pattern = Patterns()[state.range(0)];
  RE2 re(pattern);
  size_t hits = 0;
  for (auto _ : state) {
    // PartialMatch searches anywhere in the line, so only the pattern's own ^ and $ anchor it.
    for (const auto& l : Lines()) hits += RE2::PartialMatch(l, re);
  }
  benchmark::DoNotOptimize(hits);
  state.SetLabel(pattern);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Lines().size()));
}

// The range includes both ends and covers the eight patterns. Keep it in step with Patterns(),
// whose indexing isn't bounds-checked.
BENCHMARK(BM_Matcher)->DenseRange(0, 7);
BENCHMARK(BM_RE2)->DenseRange(0, 7);

}  // namespace
