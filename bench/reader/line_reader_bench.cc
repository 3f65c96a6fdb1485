// Line splitting of plain text through the bottom of the reader chain.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "libtorva/reader/readfile/line_reader.h"

namespace {

using torva::reader::ByteStream;
using torva::reader::LineTerminator;

// Serves one text over and over from memory, so that the benchmark measures the reader only.
class RepeatStream final : public ByteStream {
 public:
  // The text is borrowed, not copied, and must outlive the stream.
  explicit RepeatStream(const std::string* data) : data_(data) {}
  void Rewind() { pos_ = 0; }
  // Copies as much as fits and reports the end once nothing is left: a 100-byte text read with a
  // 64-byte buffer gives 64, then 36, then 0 with EndOfFile. An empty buffer also yields
  // EndOfFile.
  platform::Status Read(std::span<char> buf, size_t* n) override {
    size_t k = std::min(buf.size(), data_->size() - pos_);
    std::memcpy(buf.data(), data_->data() + pos_, k);
    pos_ += k;
    *n = k;
    return k == 0 ? torva::reader::EndOfFile() : platform::Status::OK();
  }

 private:
  const std::string* data_;
  size_t pos_ = 0;
};

// Builds lines of 97 to 217 bytes, newline included, until the text reaches the size, so it can
// overshoot by part of a line. The fixed seed gives the same text on each run, which keeps results
// comparable.
std::string LogText(size_t size) {
  std::mt19937 rng(1);
  std::string out;
  while (out.size() < size) {
    out += "2024-06-01T10:00:00.000Z INFO [worker-";
    out += std::to_string(rng() % 64);
    out += "] request handled path=/api/v1/items/";
    size_t len = 20 + rng() % 120;
    for (size_t i = 0; i < len; ++i) out.push_back(static_cast<char>('a' + rng() % 26));
    out += "\n";
  }
  return out;
}

void BM_LineReaderPlain(benchmark::State& state) {
  // 32 MiB, static so that repeated calls and both buffer sizes share one text instead of
  // generating it again.
  static const std::string text = LogText(32 << 20);
  RepeatStream stream(&text);
  for (auto _ : state) {
    stream.Rewind();
    // The previous reader has reached the end of the stream, so each pass rewinds and builds a new
    // one; its construction is part of the timing.
    auto r = torva::reader::readfile::LineReader::New(
        &stream, torva::reader::readfile::NewPlainEncoding(), static_cast<size_t>(state.range(0)),
        LineTerminator::kAutoLineEnding);
    std::string line;
    int64_t bytes = 0, total = 0;
    while ((*r)->Next(&line, &bytes).ok()) total += bytes;
    benchmark::DoNotOptimize(total);
  }
  // Throughput is based on the text's size; total only gives the loop a result that can't be
  // optimized away.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LineReaderPlain)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond);

void BM_EncodeReaderUtf8(benchmark::State& state) {
  static const std::string text = LogText(32 << 20);
  RepeatStream stream(&text);
  auto factory = *torva::reader::readfile::FindEncoding("utf-8");
  for (auto _ : state) {
    stream.Rewind();
    // The encoding is looked up once, but the factory is given the stream itself on each pass, so
    // the rewind has to come first.
    auto lines = torva::reader::readfile::LineReader::New(
        &stream, std::move(factory(stream)).value(), 16384, LineTerminator::kAutoLineEnding);
    torva::reader::readfile::EncodeReader r(std::move(lines).value());
    torva::reader::Message m;
    int64_t total = 0;
    while (r.Next(&m).ok()) total += m.bytes;
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EncodeReaderUtf8)->Unit(benchmark::kMillisecond);

}  // namespace
