// Throughput of the HTTP batch transport against the local collector, beside the cost of gzip
// level 6 on the same text (the floor: the transport cannot be cheaper than compressing), and the
// ingest rate of the collector on its own (it must never be what limits the agent).
//
// Counters: values_per_s (items per second) and cpu_s_per_M (CPU seconds of the benchmark thread
// per million values; the transport encodes, compresses and sends on that thread).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/collector/collector.h"
#include "vornhttp/http/transport.h"

namespace {

// Measures three loops over the same generated values: sending them through the transport to an
// in-process collector, compressing them with zlib alone, and posting one ready-made compressed
// request over a raw socket. Values builds the shared text once, and the loops work in batches of
// kBatch, so their rates can be compared directly. Setup such as starting the collector and
// joining the text stays outside the timed loops. SetCounters turns the totals of the first two
// into rates and CPU cost, while the raw socket loop reports only rates.
constexpr size_t kBatch = 2048;

// `n` JSON values of about 300 bytes, like decoded log lines.
const std::vector<std::string>& Values(size_t n) {
  static std::vector<std::string> values;
  // The pool is static and only ever grows, so later calls with the same n return at once. It may
  // then hold more than n values, which is why callers take just the first kBatch.
  if (values.size() >= n) return values;
  static const char* kWords[] = {"request",  "served",  "user",    "cache", "miss",
                                 "upstream", "ok",      "latency", "shard", "retry",
                                 "token",    "session", "queue",   "disk"};
  uint64_t state = 12345;
  auto next = [&] {
    // A linear congruential step that wraps modulo 2^64. The fixed seed gives the same text in
    // every run, and the shift drops the low bits, which repeat with short periods in such a
    // generator.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  while (values.size() < n) {
    size_t i = values.size();
    // Adding 10 keeps both numbers at two digits without padding: minutes run from 10 to 59 and
    // seconds from 10 to 58.
    std::string v = "{\"@timestamp\":\"2024-03-01T12:" + std::to_string(10 + i % 50) + ":" +
                    std::to_string(10 + i % 49) + ".123Z\",\"host\":\"web-" +
                    std::to_string(next() % 32) +
                    "\",\"level\":\"info\",\"seq\":" + std::to_string(i) +
                    ",\"status\":" + std::to_string(200 + next() % 5) + ",\"message\":\"";
    // The loop stops at 285 or more characters. The longest word adds 9 with its space, so v ends
    // between 285 and 293, and the closing quote and brace make it 287 to 295.
    while (v.size() < 285) {
      v += kWords[next() % 14];
      v += ' ';
    }
    v += "\"}";
    values.push_back(std::move(v));
  }
  return values;
}

double ThreadCpuSeconds() {
  timespec ts;
  // Counts only the calling thread, so the work of the collector's threads in this process stays
  // out of the figure.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void SetCounters(benchmark::State& state, size_t values, double cpu) {
  state.SetItemsProcessed(static_cast<int64_t>(values));
  state.counters["values_per_s"] =
      benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsRate);
  // Scales to a million values: 0.002 s of CPU for 2048 values gives 0.002 / 2048 * 1e6, about
  // 0.98.
  state.counters["cpu_s_per_M"] = cpu / static_cast<double>(values) * 1e6;
}

void BM_TransportToCollector(benchmark::State& state) {
  tools::collector::CollectorOptions o;
  o.app_id = "bench";
  o.output = "";  // count only
  auto collector = tools::collector::Collector::Start(o);
  if (!collector.ok()) return state.SkipWithError(collector.status().message().c_str());
  vornhttp::http::Settings s;
  s.url = "http://127.0.0.1:" + std::to_string((*collector)->port()) + "/";
  s.app_id = "bench";
  s.batch_size = kBatch;
  auto transport = vornhttp::http::Transport::Create(s);
  if (!transport.ok()) return state.SkipWithError(transport.status().message().c_str());
  const auto& all = Values(kBatch);
  // The views point into the static pool, so this function copies no text in the timed loop.
  std::vector<std::string_view> views(all.begin(), all.begin() + kBatch);
  size_t sent = 0;
  double cpu0 = ThreadCpuSeconds();
  for (auto _ : state) {
    platform::Status st = (*transport)->Send(views);
    if (!st.ok()) return state.SkipWithError(st.message().c_str());
    sent += kBatch;
  }
  SetCounters(state, sent, ThreadCpuSeconds() - cpu0);
  // Each run starts its own collector, so its event count covers exactly the batches sent here.
  if ((*collector)->Stats().events != sent) state.SkipWithError("collector lost events");
}
BENCHMARK(BM_TransportToCollector)->UseRealTime()->Unit(benchmark::kMillisecond);

// zlib gzip level 6 over the same text as the transport sends, streamed through a small buffer.
void BM_GzipLevel6Floor(benchmark::State& state) {
  const auto& all = Values(kBatch);
  std::string text = "[";
  for (size_t i = 0; i < kBatch; ++i) {
    if (i) text += ',';
    text += all[i];
  }
  text += "]\n";
  // Zeroed fields matter: null allocator pointers make zlib use its default allocation functions.
  z_stream zs{};
  // Window bits of 15 + 16 ask for the largest window and a gzip wrapper instead of the zlib one.
  deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::vector<char> out(64 * 1024);
  size_t done = 0;
  double cpu0 = ThreadCpuSeconds();
  for (auto _ : state) {
    // Starts a new stream but keeps the allocated state and the level, so allocation is not
    // measured.
    deflateReset(&zs);
    zs.next_in = reinterpret_cast<Bytef*>(text.data());
    zs.avail_in = static_cast<uInt>(text.size());
    int rc;
    // Z_OK means the output buffer filled before the stream ended, so the same buffer is offered
    // again and overwritten. Z_STREAM_END ends the loop.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&zs, Z_FINISH);
      benchmark::DoNotOptimize(out.data());
    } while (rc == Z_OK);
    done += kBatch;
  }
  deflateEnd(&zs);
  SetCounters(state, done, ThreadCpuSeconds() - cpu0);
}
BENCHMARK(BM_GzipLevel6Floor)->UseRealTime()->Unit(benchmark::kMillisecond);

// The collector alone: one connection posting a prepared gzip body as fast as it is answered.
void BM_CollectorIngest(benchmark::State& state) {
  tools::collector::CollectorOptions o;
  o.output = "";
  auto collector = tools::collector::Collector::Start(o);
  if (!collector.ok()) return state.SkipWithError(collector.status().message().c_str());
  const auto& all = Values(kBatch);
  std::string text = "[";
  for (size_t i = 0; i < kBatch; ++i) text += (i ? "," : "") + all[i];
  text += "]\n";
  // compressBound allows for the smaller zlib wrapper. The extra 64 bytes cover the gzip header
  // and trailer, so a single deflate call can finish the stream.
  std::string gz(compressBound(text.size()) + 64, '\0');
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(text.data());
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(gz.data());
  zs.avail_out = static_cast<uInt>(gz.size());
  deflate(&zs, Z_FINISH);
  gz.resize(zs.total_out);
  deflateEnd(&zs);
  std::string request = "POST / HTTP/1.1\r\nHost: x\r\nApp_id: bench\r\nContent-Length: " +
                        std::to_string(gz.size()) + "\r\n\r\n" + gz;

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((*collector)->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return state.SkipWithError("connect failed");
  }
  size_t done = 0;
  char buf[4096];
  for (auto _ : state) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
    // that would end the process.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      state.SkipWithError("send failed");
      // Breaks instead of returning, so that the socket is still closed below.
      break;
    }
    std::string answer;
    // The headers may arrive in several pieces, so reading goes on until the blank line. Only then
    // does the next request go out, which keeps one batch in flight at a time.
    while (answer.find("\r\n\r\n") == std::string::npos) {  // 200 with an empty body
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, n);
    }
    if (answer.rfind("HTTP/1.1 200", 0) != 0) {
      state.SkipWithError("batch not accepted");
      break;
    }
    done += kBatch;
  }
  ::close(fd);
  state.SetItemsProcessed(static_cast<int64_t>(done));
  state.counters["values_per_s"] =
      benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CollectorIngest)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
