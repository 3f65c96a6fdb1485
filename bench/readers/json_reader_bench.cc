// JSON line decoding into events: the reader chain's JSON reader and the merge into the event's
// fields, over typical 300-byte log lines held in memory.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "kestrup/harvester/log/message_event.h"
#include "libtorva/reader/line_terminator.h"
#include "libtorva/reader/readjson/json_reader.h"
#include "libtorva/reader/readjson/merge.h"
#include "libtorva/reader/strip_newline.h"
#include "libtorva/torva/event.h"

namespace {

using torva::reader::Message;

// About 300 bytes each, with strings, integers, a float and a nested object.
std::vector<std::string> MakeLines(size_t n) {
  std::mt19937 rng(7);
  std::vector<std::string> lines;
  lines.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string path;
    for (int k = 0; k < 12; ++k) path.push_back(static_cast<char>('a' + rng() % 26));
    std::string line = "{\"@timestamp\":\"2024-06-01T10:00:";
    line += std::to_string(10 + rng() % 50);
    line += ".123Z\",\"level\":\"info\",\"logger\":\"com.example.api.RequestHandler\",";
    line += "\"thread\":\"worker-" + std::to_string(rng() % 64) + "\",";
    line += "\"message\":\"request handled path=/api/v1/items/" + path + " status=200\",";
    line +=
        "\"trace_id\":\"4bf92f3577b34da6a3ce929d0e0e" + std::to_string(1000 + rng() % 9000) + "\",";
    line += "\"duration_ms\":" + std::to_string(rng() % 5000) + ",";
    line += "\"ratio\":0." + std::to_string(rng() % 1000) + ",";
    line += "\"bytes\":" + std::to_string(rng() % 100000) + ",";
    line += "\"user\":{\"id\":" + std::to_string(rng() % 100000) + ",\"name\":\"alice\"}}\n";
    lines.push_back(std::move(line));
  }
  return lines;
}

const std::vector<std::string>& Lines() {
  static const std::vector<std::string> lines = MakeLines(4096);
  return lines;
}

// Serves the lines in a loop, reusing the message's buffer as a line reader does.
class MemoryLines final : public torva::reader::Reader {
 public:
  explicit MemoryLines(const std::vector<std::string>* lines) : lines_(lines) {}
  platform::Status Next(Message* msg) override {
    const std::string& l = (*lines_)[i_++ % lines_->size()];
    msg->content.assign(l);
    msg->bytes = static_cast<int64_t>(l.size());
    msg->fields.reset();
    return platform::Status::OK();
  }

 private:
  const std::vector<std::string>* lines_;
  size_t i_ = 0;
};

void SetCounters(benchmark::State& state) {
  int64_t bytes = 0;
  for (const auto& l : Lines()) bytes += static_cast<int64_t>(l.size());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * bytes / static_cast<int64_t>(Lines().size()));
}

// Decoding alone: line text to the decoded object.
void BM_DecodeLine(benchmark::State& state) {
  torva::reader::readjson::LineDecoder decoder({},
                                               [](torva::reader::LogLevel, const std::string&) {});
  const auto& lines = Lines();
  std::string content;
  torva::common::MapStr object;
  size_t i = 0;
  for (auto _ : state) {
    content.assign(lines[i++ % lines.size()]);
    decoder.Decode(&content, &object);
    benchmark::DoNotOptimize(object);
  }
  SetCounters(state);
}
BENCHMARK(BM_DecodeLine);

// The harvester's path for one line: the JSON reader with StripNewline above it, then the event as
// the log harvester builds it (log.offset and log.file.path first, the reader's fields merged in,
// then MergeJSONFields). Argument 0: the default placement under `json`; 1: keys_under_root with
// overwrite_keys (time stamp parsed from the line), merged into the fields already present.
void BM_LineToEvent(benchmark::State& state) {
  torva::reader::readjson::Config config;
  config.keys_under_root = state.range(0) == 1;
  config.overwrite_keys = state.range(0) == 1;
  MemoryLines below(&Lines());
  auto quiet = [](torva::reader::LogLevel, const std::string&) {};
  torva::reader::readjson::JSONReader reader(&below, config, quiet);
  torva::reader::StripNewline strip(&reader, torva::reader::LineTerminator::kAutoLineEnding);
  const torva::common::Value file =
      kestrup::harvester::log::LogFileField("/var/log/app/service.log");
  Message msg;
  int64_t offset = 0;
  for (auto _ : state) {
    if (!strip.Next(&msg).ok()) state.SkipWithError("read failed");
    torva::Event event;
    kestrup::harvester::log::FillMessageEvent(config, file, offset, msg, &event);
    offset += msg.bytes;
    benchmark::DoNotOptimize(event);
  }
  SetCounters(state);
}
BENCHMARK(BM_LineToEvent)->Arg(0)->Arg(1);

}  // namespace
