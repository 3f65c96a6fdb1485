// Cost of one client's processing chain per event: a decoded JSON log line with the fields a log
// input's client adds, through the chain with no processors configured, and with five global
// field actions. Each iteration starts from a fresh copy of the event; BM_CopyEvent measures that
// copy alone, so a chain's own cost is the difference.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "libtorva/common/json_decoder.h"
#include "libtorva/processors/builtin.h"
#include "libtorva/publisher/processing/supporter.h"

namespace {

using torva::common::MapStr;

constexpr const char* kEventJSON = R"({
  "json": {"level": "info", "msg": "request served to client 10.1.2.3 in 12 ms",
           "status": 200, "path": "/api/v1/items", "user": "alice", "bytes": 5123},
  "log": {"file": {"path": "/var/log/app/app.log"}, "offset": 123456}
})";

constexpr const char* kFiveActions = R"(processors:
  - add_fields: {target: meta, fields: {env: prod, team: core}}
  - rename: {fields: [{from: json.user, to: json.account}]}
  - copy_fields: {fields: [{from: json.status, to: http.status}]}
  - drop_fields: {fields: [agent.version, log.offset]}
  - truncate_fields: {fields: [json.msg], max_characters: 32}
)";

torva::Event TypicalEvent() {
  torva::Event e;
  torva::common::JsonDecoder decoder;
  if (!decoder.DecodeObject(kEventJSON, &e.fields).ok()) std::abort();
  return e;
}

// What a log input's client brings: its input type and tags.
torva::publisher::ProcessingConfig LogInputClient() {
  torva::publisher::ProcessingConfig pc;
  pc.fields = MapStr{{"input", MapStr{{"type", "log"}}}};
  pc.event_metadata.tags = {"app"};
  return pc;
}

std::shared_ptr<torva::publisher::Processor> BuildChain(const char* yaml) {
  static torva::processors::Registry registry;
  static bool registered = torva::processors::RegisterBuiltinProcessors(registry).ok();
  if (!registered) std::abort();
  auto config = torva::cfg::NewConfigFrom(yaml);
  if (!config.ok()) std::abort();
  torva::Info info;
  info.torva = "kestrup";
  info.version = "7.5.0";
  info.name = "web-01";
  info.hostname = "web-01";
  auto support =
      torva::publisher::processing::MakeDefaultTorvaSupport(true, &registry)(info, *config);
  if (!support.ok()) std::abort();
  auto chain = (*support)->Create(LogInputClient(), false);
  if (!chain.ok()) std::abort();
  return *chain;
}

void RunChain(benchmark::State& state, const char* yaml) {
  const torva::Event tmpl = TypicalEvent();
  auto chain = BuildChain(yaml);
  // Sanity: the chain keeps the event and reports no error.
  auto check = chain->Run(tmpl);
  if (!check.error.ok() || !check.event) std::abort();
  for (auto _ : state) {
    torva::publisher::RunResult r = chain->Run(tmpl);
    benchmark::DoNotOptimize(r);
  }
}

void BM_CopyEvent(benchmark::State& state) {
  const torva::Event tmpl = TypicalEvent();
  for (auto _ : state) {
    torva::Event e = tmpl;
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_CopyEvent);

void BM_ChainNoProcessors(benchmark::State& state) { RunChain(state, "{}"); }
BENCHMARK(BM_ChainNoProcessors);

void BM_ChainFiveFieldActions(benchmark::State& state) { RunChain(state, kFiveActions); }
BENCHMARK(BM_ChainFiveFieldActions);

}  // namespace
