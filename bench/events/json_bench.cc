// Decoding a typical JSON log line into a field map and encoding a field map back.
#include <benchmark/benchmark.h>

#include <string>

#include "libtorva/common/json_decoder.h"
#include "libtorva/common/json_encoder.h"
#include "libtorva/common/mapstr.h"
#include "libtorva/torva/event.h"

namespace {

using torva::common::AppendJson;
using torva::common::JsonDecoder;
using torva::common::MapStr;

// About 300 bytes: nested objects, strings, integers, a float and a timestamp string.
const std::string kLine =
    R"({"@timestamp":"2020-06-01T08:05:09.120Z","level":"info","message":"GET /api/v1/orders )"
    R"(200 12ms","http":{"request":{"method":"GET","path":"/api/v1/orders","bytes":512},)"
    R"("response":{"status":200,"bytes":10234}},"user":{"id":48213,"name":"alice"},)"
    R"("duration_ms":12.75,"trace":{"id":"4bf92f3577b34da6a3ce929d0e0e4736"},"tags":["web","prod"]})";

void BM_DecodeLine(benchmark::State& state) {
  JsonDecoder decoder;
  MapStr m;
  for (auto _ : state) {
    if (!decoder.DecodeObject(kLine, &m).ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLine.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeLine);

void BM_EncodeLine(benchmark::State& state) {
  JsonDecoder decoder;
  MapStr m;
  if (!decoder.DecodeObject(kLine, &m).ok()) state.SkipWithError("decode failed");
  std::string buf;
  for (auto _ : state) {
    buf.clear();
    if (!AppendJson(&buf, m).ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeLine);

// The whole per-line round trip of the hot path: decode into an event's fields, move the event
// on, encode its fields.
void BM_DecodeMoveEncode(benchmark::State& state) {
  JsonDecoder decoder;
  std::string buf;
  for (auto _ : state) {
    torva::Event e;
    if (!decoder.DecodeObject(kLine, &e.fields).ok()) state.SkipWithError("decode failed");
    torva::Event moved = std::move(e);
    buf.clear();
    if (!AppendJson(&buf, moved.fields).ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeMoveEncode);

// The same round trip with the line's object kept as its text, as the JSON lines reader keeps
// it: the decoder only checks the text, the generic conversion only marks it, and the encoder
// writes it from the text.
void BM_DecodeMoveEncodeRaw(benchmark::State& state) {
  JsonDecoder decoder;
  std::string buf;
  for (auto _ : state) {
    auto decoded = decoder.Decode(kLine, {.int64_or_float = true, .lazy_objects = true});
    if (!decoded.ok() || !decoded->is_raw()) state.SkipWithError("not a raw map");
    torva::common::Value moved = std::move(decoded).value();
    moved.AsRaw()->MarkGeneric(/*keep_null=*/false);
    buf.clear();
    if (!AppendJson(&buf, moved).ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeMoveEncodeRaw);

}  // namespace
