// Cost of a list of five field actions on a typical event (a decoded JSON log line under `json`
// plus the fields the agent adds). Each iteration starts from a fresh copy of the event;
// BM_CopyEvent measures that copy alone, so the list's own cost is the difference.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "libtorva/common/json_decoder.h"
#include "libtorva/common/json_encoder.h"
#include "libtorva/processors/actions/actions.h"
#include "libtorva/processors/fingerprint/fingerprint.h"
#include "libtorva/processors/in_place.h"
#include "libtorva/processors/processors.h"

namespace {

using torva::common::MapStr;

constexpr const char* kEventJSON = R"({
  "json": {"level": "info", "msg": "request served to client 10.1.2.3 in 12 ms",
           "status": 200, "path": "/api/v1/items", "user": "alice", "bytes": 5123},
  "log": {"file": {"path": "/var/log/app/app.log"}, "offset": 123456},
  "input": {"type": "log"},
  "agent": {"hostname": "web-01", "type": "kestrup", "version": "7.5.0"},
  "host": {"name": "web-01"},
  "tags": ["app"]
})";

constexpr const char* kProcessors = R"(processors:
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

std::unique_ptr<torva::processors::Processors> BuildList() {
  static torva::processors::Registry registry;
  static bool registered = torva::processors::actions::Register(registry).ok();
  if (!registered) std::abort();
  auto config = torva::cfg::NewConfigFrom(kProcessors);
  if (!config.ok()) std::abort();
  auto list = torva::processors::NewFromConfig(config->Child("processors").value(), registry);
  if (!list.ok()) std::abort();
  return std::move(list).value();
}

void BM_CopyEvent(benchmark::State& state) {
  const torva::Event tmpl = TypicalEvent();
  for (auto _ : state) {
    torva::Event e = tmpl;
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_CopyEvent);

void BM_FiveFieldActions(benchmark::State& state) {
  const torva::Event tmpl = TypicalEvent();
  auto list = BuildList();
  // Sanity: every action applies without error on the typical event.
  auto check = list->Run(tmpl);
  if (!check.error.ok() || !check.event) std::abort();
  for (auto _ : state) {
    torva::publisher::RunResult r = list->Run(tmpl);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FiveFieldActions);

// fingerprint alone: sha256 in hex over three fields of the typical event (two texts and a
// number), run where the event lies, as the processing chain runs it; each run replaces the
// digest of the one before.
void BM_FingerprintSha256ThreeFields(benchmark::State& state) {
  static torva::processors::Registry registry;
  static bool registered = torva::processors::fingerprint::Register(registry).ok();
  if (!registered) std::abort();
  auto config = torva::cfg::NewConfigFrom(
      "processors: [{fingerprint: {fields: [json.user, json.path, json.status]}}]");
  if (!config.ok()) std::abort();
  auto list = torva::processors::NewFromConfig(config->Child("processors").value(), registry);
  if (!list.ok()) std::abort();
  auto* in_place = torva::processors::InPlaceOf((*list)->List()[0].get());
  if (in_place == nullptr) std::abort();
  torva::Event event = TypicalEvent();
  platform::Status error;
  if (!in_place->RunInPlace(event, &error) || !error.ok()) std::abort();
  for (auto _ : state) {
    bool kept = in_place->RunInPlace(event, &error);
    benchmark::DoNotOptimize(kept);
  }
}
BENCHMARK(BM_FingerprintSha256ThreeFields);

// decode_json_fields of a JSON log line under `message` into `json`, and the event written as JSON
// as an output writes it. Arg 0: the decoded object is only put into the event (it stays as its
// text); arg 1: a document id (absent from the line) makes the processor look into the object, so
// its map is built, as every decoded object was before.
void BM_DecodeJSONFieldsAndEncode(benchmark::State& state) {
  static torva::processors::Registry registry;
  static bool registered = torva::processors::actions::Register(registry).ok();
  if (!registered) std::abort();
  auto config = torva::cfg::NewConfigFrom(
      state.range(0) == 0 ? "processors: [{decode_json_fields: {fields: [message], target: json}}]"
                          : "processors: [{decode_json_fields: {fields: [message], target: json, "
                            "document_id: nope}}]");
  if (!config.ok()) std::abort();
  auto list = torva::processors::NewFromConfig(config->Child("processors").value(), registry);
  if (!list.ok()) std::abort();
  torva::Event tmpl = TypicalEvent();
  (void)tmpl.fields.Erase("json");
  tmpl.fields.Set(
      "message",
      torva::common::Value(std::string(
          R"({"@timestamp":"2020-06-01T08:05:09.123Z","level":"info","logger":"http.server",)"
          R"("msg":"request served to client 10.1.2.3 in 12 ms","status":200,)"
          R"("path":"/api/v1/items?page=2","user":"alice","bytes":5123,"duration_ms":12.5,)"
          R"("request_id":"5f1c2a9e-8b7d-4c3e-9a1f-0b2c3d4e5f60","tags":["web","api"]})")));
  std::string out;
  for (auto _ : state) {
    torva::publisher::RunResult r = (*list)->Run(tmpl);
    if (!r.error.ok() || !r.event) std::abort();
    out.clear();
    if (!torva::common::AppendJson(&out, r.event->fields).ok()) std::abort();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DecodeJSONFieldsAndEncode)->Arg(0)->Arg(1);

}  // namespace
