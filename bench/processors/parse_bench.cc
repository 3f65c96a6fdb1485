// Cost of dissect, timestamp and convert, each alone on a typical event: an access-log line under
// `message` beside the fields the agent adds. The processors run in place, as the processing
// chain runs them. Each iteration leaves the event as it found it, and the undoing is part of the
// figure: erasing the parts dissect wrote (which frees them, as the event's end would), or putting
// back the texts convert replaced (measured alone by BM_ConvertRestoreOnly).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "libtorva/common/json_decoder.h"
#include "libtorva/processors/builtin.h"
#include "libtorva/processors/in_place.h"
#include "libtorva/processors/processors.h"

namespace {

using torva::common::Value;

constexpr const char* kEventJSON = R"({
  "message": "10.1.2.3 - alice [01/Jun/2020:08:05:09 +0200] \"GET /api/v1/items?page=2 HTTP/1.1\" 200 5123",
  "ts": "2020-06-01T08:05:09.123+02:00",
  "http": {"status": "200", "bytes": "5123", "duration": "0.125"},
  "log": {"file": {"path": "/var/log/nginx/access.log"}, "offset": 123456},
  "input": {"type": "log"},
  "agent": {"hostname": "web-01", "type": "kestrup", "version": "7.5.0"},
  "host": {"name": "web-01"},
  "tags": ["nginx"]
})";

torva::Event TypicalEvent() {
  torva::Event e;
  torva::common::JsonDecoder decoder;
  if (!decoder.DecodeObject(kEventJSON, &e.fields).ok()) std::abort();
  return e;
}

// The one processor of a `processors:` list, in its in-place form.
std::shared_ptr<torva::processors::Processor> Build(const std::string& yaml) {
  static torva::processors::Registry registry;
  static bool registered = torva::processors::RegisterBuiltinProcessors(registry).ok();
  if (!registered) std::abort();
  auto config = torva::cfg::NewConfigFrom("processors: [" + yaml + "]");
  if (!config.ok()) std::abort();
  auto list = torva::processors::NewFromConfig(config->Child("processors").value(), registry);
  if (!list.ok() || (*list)->List().size() != 1) std::abort();
  return (*list)->List()[0];
}

torva::processors::InPlace& InPlaceOf(const std::shared_ptr<torva::processors::Processor>& p) {
  torva::processors::InPlace* in_place = torva::processors::InPlaceOf(p.get());
  if (in_place == nullptr) std::abort();
  return *in_place;
}

void RunOnce(torva::processors::InPlace& p, torva::Event& e) {
  platform::Status error;
  if (!p.RunInPlace(e, &error) || !error.ok()) std::abort();
}

// Six keys out of an access-log line, written under "dissect".
void BM_Dissect6Keys(benchmark::State& state) {
  auto p = Build(
      R"({dissect: {tokenizer: '%{client} - %{user} [%{ts}] "%{request}" %{status} %{bytes}'}})");
  auto& run = InPlaceOf(p);
  torva::Event e = TypicalEvent();
  RunOnce(run, e);
  if (e.fields.GetValue("dissect.bytes").value()->String() != "\"5123\"") std::abort();
  (void)e.fields.Erase("dissect");
  for (auto _ : state) {
    RunOnce(run, e);
    (void)e.fields.Erase("dissect");
  }
}
BENCHMARK(BM_Dissect6Keys);

// The share of BM_Dissect6Keys that is the event's map making room for one more key and closing
// it again: the same insert and erase of an empty map.
void BM_DissectInsertEraseOnly(benchmark::State& state) {
  torva::Event e = TypicalEvent();
  for (auto _ : state) {
    e.fields.Set("dissect", Value(torva::common::MapStr()));
    (void)e.fields.Erase("dissect");
  }
}
BENCHMARK(BM_DissectInsertEraseOnly);

void BM_TimestampAccessLog(benchmark::State& state) {
  auto p = Build(
      "{timestamp: {field: dissect_ts, layouts: ['02/Jan/2006:15:04:05 -0700'], timezone: "
      "Europe/Berlin}}");
  auto& run = InPlaceOf(p);
  torva::Event e = TypicalEvent();
  e.fields.Set("dissect_ts", Value("01/Jun/2020:08:05:09 +0200"));
  RunOnce(run, e);
  if (e.timestamp.ToJSON() != "\"2020-06-01T06:05:09.000Z\"") std::abort();
  for (auto _ : state) RunOnce(run, e);
}
BENCHMARK(BM_TimestampAccessLog);

void BM_TimestampISO8601(benchmark::State& state) {
  auto p = Build("{timestamp: {field: ts, layouts: ['2006-01-02T15:04:05.000Z07:00']}}");
  auto& run = InPlaceOf(p);
  torva::Event e = TypicalEvent();
  RunOnce(run, e);
  if (e.timestamp.ToJSON() != "\"2020-06-01T06:05:09.123Z\"") std::abort();
  for (auto _ : state) RunOnce(run, e);
}
BENCHMARK(BM_TimestampISO8601);

// A value without zone read in a named zone: the zone's rules are looked up for every value.
void BM_TimestampNamedZone(benchmark::State& state) {
  auto p = Build(
      "{timestamp: {field: t, layouts: ['2006-01-02 15:04:05'], timezone: America/New_York}}");
  auto& run = InPlaceOf(p);
  torva::Event e = TypicalEvent();
  e.fields.Set("t", Value("2020-06-01 08:05:09"));
  RunOnce(run, e);
  if (e.timestamp.ToJSON() != "\"2020-06-01T12:05:09.000Z\"") std::abort();
  for (auto _ : state) RunOnce(run, e);
}
BENCHMARK(BM_TimestampNamedZone);

void RestoreTexts(torva::Event& e) {
  auto* http = e.fields.Find("http")->AsMap();
  *http->Find("status") = Value("200");
  *http->Find("bytes") = Value("5123");
  *http->Find("duration") = Value("0.125");
}

// Three texts converted in place to integer, long and float.
void BM_Convert3Fields(benchmark::State& state) {
  auto p = Build(
      "{convert: {fields: [{from: http.status, type: integer}, {from: http.bytes, type: long}, "
      "{from: http.duration, type: float}]}}");
  auto& run = InPlaceOf(p);
  torva::Event e = TypicalEvent();
  RunOnce(run, e);
  if (e.fields.Find("http")->String() != R"({"bytes":5123,"duration":0.125,"status":200})") {
    std::abort();
  }
  RestoreTexts(e);
  for (auto _ : state) {
    RunOnce(run, e);
    RestoreTexts(e);
  }
}
BENCHMARK(BM_Convert3Fields);

void BM_ConvertRestoreOnly(benchmark::State& state) {
  torva::Event e = TypicalEvent();
  for (auto _ : state) {
    RestoreTexts(e);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_ConvertRestoreOnly);

// The same three written to new keys (copy mode), the sources left as they are.
void BM_Convert3FieldsToTargets(benchmark::State& state) {
  auto p = Build(
      "{convert: {fields: [{from: http.status, to: http.code, type: integer}, {from: http.bytes, "
      "to: http.size, type: long}, {from: http.duration, to: http.seconds, type: float}]}}");
  auto& run = InPlaceOf(p);
  torva::Event e = TypicalEvent();
  for (auto _ : state) RunOnce(run, e);
}
BENCHMARK(BM_Convert3FieldsToTargets);

}  // namespace
