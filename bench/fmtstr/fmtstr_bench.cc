// Rendering a compiled format string per event, as outputs do when they choose a destination.
#include <benchmark/benchmark.h>

#include "libtorva/common/fmtstr/fmtstr.h"

namespace {

using torva::common::MapStr;
using torva::common::Time;
using torva::common::fmtstr::EventFormatString;

torva::Event MakeEvent() {
  torva::Event e;
  e.timestamp = Time::FromCivil(2020, 6, 1, 8, 5, 9, 120'000'000);
  e.fields = MapStr{
      {"agent", MapStr{{"name", "kestrup-1"}, {"type", "kestrup"}, {"version", "8.0.0"}}},
      {"fields", MapStr{{"app", "checkout"}, {"env", "production"}}},
      {"host", MapStr{{"name", "web-01.example.internal"}}},
      {"log", MapStr{{"file", MapStr{{"path", "/var/log/app/checkout.log"}}}, {"offset", 1234}}},
      {"message", "GET /cart 200 12ms"},
  };
  return e;
}

// Three field references into a reused buffer: the hot path of a per-event selector.
void BM_ThreeFields(benchmark::State& state) {
  auto f = EventFormatString::Compile("%{[fields.app]}-%{[fields.env]}-%{[host.name]}").value();
  const torva::Event e = MakeEvent();
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!f.Eval(e, &out).ok()) state.SkipWithError("render failed");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ThreeFields);

// The same with a number, a default and the date, returning a new string each time.
void BM_MixedRun(benchmark::State& state) {
  auto f =
      EventFormatString::Compile("%{[fields.app]}-%{[log.offset]}-%{[missing]:none}-%{+yyyy.MM.dd}")
          .value();
  const torva::Event e = MakeEvent();
  for (auto _ : state) {
    auto s = f.Run(e);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_MixedRun);

void BM_Constant(benchmark::State& state) {
  auto f = EventFormatString::Compile("logs-checkout").value();
  const torva::Event e = MakeEvent();
  std::string out;
  for (auto _ : state) {
    out.clear();
    (void)f.Eval(e, &out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Constant);

}  // namespace

namespace {
// The floor: the three lookups alone.
void BM_ThreeLookups(benchmark::State& state) {
  const torva::Event e = MakeEvent();
  for (auto _ : state) {
    auto a = e.fields.GetValue("fields.app");
    auto b = e.fields.GetValue("fields.env");
    auto c = e.fields.GetValue("host.name");
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_ThreeLookups);
}  // namespace
