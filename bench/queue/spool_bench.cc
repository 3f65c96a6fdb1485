// The disk spool's per-event costs: encoding an event as the log input makes it into a record,
// decoding the record back, and the output's JSON of the decoded event beside that of the original.
#include <benchmark/benchmark.h>

#include <string>

#include "libtorva/common/json_encoder.h"
#include "libtorva/publisher/queue/spool/codec.h"

namespace {

using torva::common::MapStr;
using torva::common::Value;
using torva::publisher::queue::spool::Codec;
using torva::publisher::queue::spool::Decode;
using torva::publisher::queue::spool::Encoder;

// A line of bench/e2e's generated log.
const std::string kLine =
    R"({"@timestamp":"2024-03-01T00:00:00.000Z","level":"info","service":{"name":"payments"},)"
    R"("host":{"name":"web-20"},"http":{"request":{"method":"GET"}},"url":"/login",)"
    R"("status":200,"duration_ms":577.98,"user":{"id":"u-154922"},)"
    R"("trace":{"id":"ec436e943c47fd8b0b441d3a18418fa4"},"message":"slow query: 577 ms & 9267575 rows"})";

// The event the log input and the processing chain make of the line.
torva::publisher::Event AgentEvent() {
  static const Value agent =
      Value::Shared(MapStr{{"ephemeral_id", "6f1d4d2e-6cbb-4a43-9b21-0a7b5c1e2f3a"},
                           {"hostname", "bench-host"},
                           {"id", "0b6b8e52-3c5f-4f0e-9d8e-2e6c1f0a4b7d"},
                           {"name", "bench-host"},
                           {"type", "kestrup"},
                           {"version", "7.3.0"}});
  torva::publisher::Event e;
  e.content.timestamp = torva::common::Time::Now();
  e.content.fields = MapStr{
      {"agent", agent},
      {"ecs", Value::Shared(MapStr{{"version", "1.0.1"}})},
      {"host", Value::Shared(MapStr{{"name", "bench-host"}})},
      {"input", MapStr{{"type", "log"}}},
      {"log", MapStr{{"file", MapStr{{"path", "/tmp/skarvel-bench/log-1000000.json"}}},
                     {"offset", int64_t{123456789}}}},
  };
  Value raw = Value::RawObject(kLine, false);
  raw.AsRaw()->MarkGeneric(false);
  e.content.fields.Set("json", std::move(raw));
  return e;
}

void BM_Encode(benchmark::State& state) {
  Encoder enc(static_cast<Codec>(state.range(0)));
  const torva::publisher::Event e = AgentEvent();
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = enc.Encode(e);
    if (!r.ok()) state.SkipWithError("encode failed");
    bytes = r->size();
    benchmark::DoNotOptimize(r->data());
  }
  state.counters["record_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Encode)->Arg(1)->Arg(2)->Arg(3);

void BM_Decode(benchmark::State& state) {
  Encoder enc(static_cast<Codec>(state.range(0)));
  const std::string record(*enc.Encode(AgentEvent()));
  for (auto _ : state) {
    auto e = Decode(record);
    if (!e.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(e->content.fields);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Decode)->Arg(1)->Arg(2)->Arg(3);

// What the output writes for the event: its `json` field, from the text (memory queue) or from
// the map decoded out of the spool.
void BM_OutputJson(benchmark::State& state) {
  torva::publisher::Event e = AgentEvent();
  if (state.range(0) == 1) {
    Encoder enc(Codec::kCBOR);
    e = std::move(*Decode(std::string(*enc.Encode(e))));
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!torva::common::AppendJson(&out, *e.content.fields.Find("json")).ok()) {
      state.SkipWithError("json failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OutputJson)->Arg(0)->Arg(1);

}  // namespace
