// Costs on the hot paths: a debug call that is switched off, and counting an event.
#include <benchmark/benchmark.h>

#include "libtorva/logp/logger.h"
#include "libtorva/logp/observer.h"
#include "libtorva/monitoring/metrics.h"

namespace {

using torva::logp::Level;
using torva::logp::Logger;

// Level info: the debug call stops at one relaxed load.
void BM_DisabledDebugByLevel(benchmark::State& state) {
  torva::logp::ObserveLogs(Level::kInfo);
  Logger log("harvester");
  int64_t offset = 0;
  for (auto _ : state) {
    log.Debugf("read line at offset {}", offset);
    benchmark::DoNotOptimize(++offset);
  }
}
BENCHMARK(BM_DisabledDebugByLevel);

// Level debug with another selector: the logger's cached decision.
void BM_DisabledDebugBySelector(benchmark::State& state) {
  torva::logp::ObserveLogs(Level::kDebug, {"registrar"});
  Logger log("harvester");
  int64_t offset = 0;
  for (auto _ : state) {
    log.Debugf("read line at offset {}", offset);
    benchmark::DoNotOptimize(++offset);
  }
}
BENCHMARK(BM_DisabledDebugBySelector);

void BM_DisabledModuleDebug(benchmark::State& state) {
  torva::logp::ObserveLogs(Level::kInfo);
  int64_t offset = 0;
  for (auto _ : state) {
    torva::logp::Debug("harvester", "read line at offset {}", offset);
    benchmark::DoNotOptimize(++offset);
  }
}
BENCHMARK(BM_DisabledModuleDebug);

void BM_CountEvent(benchmark::State& state) {
  static auto acked = torva::monitoring::NewUint(nullptr, "bench.events.acked");
  for (auto _ : state) acked->Inc();
  benchmark::DoNotOptimize(acked->Get());
}
BENCHMARK(BM_CountEvent)->Threads(1)->Threads(2);

}  // namespace
