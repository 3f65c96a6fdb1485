// Publishes generated events (about 300-byte JSON objects under `json`) through the pipeline and
// the HTTP output to the local collector, and compresses the same JSON text with zlib level 6 (the
// floor: shipping cannot be cheaper than compressing). Prints events per second, CPU seconds per
// million events and the peak resident set size.
//
//   pipeline_bench [events] [batch_size]      (defaults 500000 and 2048)
//
// The collector runs in a child process, so this process's CPU time is the agent's alone.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "libtorva/common/json_encoder.h"
#include "libtorva/publisher/pipeline/pipeline.h"
#include "libtorva/publisher/queue/memqueue/memqueue.h"
#include "tools/collector/collector.h"
#include "vornhttp/http/output.h"

namespace {

using torva::common::MapStr;
using torva::common::Value;

// Compares the CPU time of shipping events through the pipeline with that of compressing the same
// JSON. main forks the collector first, then builds a pool of events, times gzip and the making of
// events on its own thread, and finally publishes everything and waits for the acknowledgements.
// The ACK handler and main share a counter guarded by a mutex and a condition variable. The
// pipeline phase is charged for the CPU time of the whole process, and the cost of making events
// is subtracted for the ratio.
double ProcessCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Seconds and microseconds are summed separately: 1.7 s user and 0.6 s system give 1 + 1,300,000
  // / 1e6 = 2.3.
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
// Enough for the gzip and event-making phases, which run entirely on the main thread.
double ThreadCpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}
// The steady clock has an arbitrary starting point but never jumps, so only differences between
// two calls mean anything.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
// Linux reports this in KiB. It is a high-water mark for the whole life of the process, so the
// pool and the gzip phase count too.
long PeakRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A pool of distinct decoded log lines of about 300 bytes of JSON each.
std::vector<MapStr> MakePool(size_t n) {
  static const char* kWords[] = {"request",  "served",  "user",    "cache", "miss",
                                 "upstream", "ok",      "latency", "shard", "retry",
                                 "token",    "session", "queue",   "disk"};
  uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  std::vector<MapStr> pool;
  for (size_t i = 0; i < n; ++i) {
    MapStr m;
    m.Set("@timestamp", "2024-03-01T12:" + std::to_string(10 + i % 50) + ":" +
                            std::to_string(10 + i % 49) + ".123Z");
    m.Set("host", "web-" + std::to_string(next() % 32));
    m.Set("level", "info");
    m.Set("seq", static_cast<int64_t>(i));
    m.Set("status", static_cast<int64_t>(200 + next() % 5));
    std::string msg;
    std::string probe;
    while (true) {
      probe.clear();
      (void)torva::common::AppendJson(&probe, Value(m));
      // probe is the object without its message, so the message's key and quotes come on top of
      // the 290 bytes. The check runs before each word, so a word may carry the sum past the
      // limit.
      if (probe.size() + msg.size() >= 290) break;
      msg += kWords[next() % 14];
      msg += ' ';
    }
    m.Set("message", msg);
    pool.push_back(std::move(m));
  }
  return pool;
}

// Forks the collector (count-only); returns its pid and port.
bool StartCollectorChild(pid_t* pid, uint16_t* port) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  *pid = fork();
  // A failed fork returns -1 and takes the parent's path. With no writer left on the pipe, the
  // read there sees end of file and the function returns false.
  if (*pid == 0) {
    close(fds[0]);
    tools::collector::CollectorOptions o;
    o.app_id = "bench";
    o.output = "";
    auto c = tools::collector::Collector::Start(o);
    // Port 0 tells the parent that the collector did not start.
    uint16_t p = c.ok() ? (*c)->port() : 0;
    if (write(fds[1], &p, sizeof p) != sizeof p) _exit(1);
    close(fds[1]);
    pause();  // until the parent ends us
    // _exit skips the exit handlers and stdio buffers that the child inherited from the parent.
    _exit(0);
  }
  // The parent must drop its own write end, or the read below would block forever if the child
  // died before writing.
  close(fds[1]);
  bool ok = read(fds[0], port, sizeof *port) == sizeof *port && *port != 0;
  close(fds[0]);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // The pipeline looks its queue type up in the process-wide registry.
  if (!torva::publisher::queue::memqueue::Register(torva::publisher::queue::GlobalRegistry())
           .ok()) {
    return 1;
  }
  const size_t events = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500000;
  const int batch_size = argc > 2 ? std::atoi(argv[2]) : 2048;
  pid_t child = 0;
  uint16_t port = 0;
  // Forking comes before the pool and the pipeline exist, so the child inherits neither their
  // memory nor a state shared with threads that fork would not copy.
  if (!StartCollectorChild(&child, &port)) {
    std::fprintf(stderr, "cannot start the collector\n");
    return 1;
  }
  // Events reuse the pool in a cycle: event 5000 takes entry 5000 % 4096 = 904.
  const std::vector<MapStr> pool = MakePool(4096);

  // The floor: the same JSON text, batch by batch, through gzip level 6.
  double gzip_cpu = 0;
  size_t json_bytes = 0;
  {
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string text;
    std::vector<char> out(64 * 1024);
    for (size_t done = 0; done < events;) {
      text = "[";
      // The last batch may be short: 500000 events in batches of 2048 make 244 full ones and a
      // last one of 288.
      size_t n = std::min(events - done, static_cast<size_t>(batch_size));
      for (size_t i = 0; i < n; ++i) {
        if (i) text += ',';
        (void)torva::common::AppendJson(&text, Value(pool[(done + i) % pool.size()]));
      }
      text += "]\n";
      json_bytes += text.size();
      // The clock starts after the text is built, so encoding the JSON is not charged to gzip.
      double c0 = ThreadCpu();
      deflateReset(&zs);
      zs.next_in = reinterpret_cast<Bytef*>(text.data());
      zs.avail_in = static_cast<uInt>(text.size());
      int rc;
      do {
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        rc = deflate(&zs, Z_FINISH);
      } while (rc == Z_OK);
      gzip_cpu += ThreadCpu() - c0;
      done += n;
    }
    deflateEnd(&zs);
  }

  // The cost of making the events (copying pool entries), which the pipeline figure includes.
  double gen_cpu = 0;
  {
    double c0 = ThreadCpu();
    for (size_t i = 0; i < events; ++i) {
      torva::Event e;
      e.fields.Set("json", pool[i % pool.size()]);
      // An empty asm statement that takes the address of e and clobbers memory, so the compiler
      // must really build the event.
      asm volatile("" : : "r"(&e) : "memory");
    }
    gen_cpu = ThreadCpu() - c0;
  }

  torva::outputs::Registry registry;
  if (!vornhttp::http::RegisterOutput(registry).ok()) return 1;
  // The two-space indent puts the settings under the http key, which names the output to use.
  const std::string yaml = "http:\n  url: http://127.0.0.1:" + std::to_string(port) +
                           "/\n  app_id: bench\n  batch_size: " + std::to_string(batch_size) + "\n";
  torva::cfg::ConfigNamespace ns;
  if (!ns.Unpack(*torva::cfg::NewConfigFrom(yaml)).ok()) return 1;
  auto pipeline = torva::publisher::pipeline::Pipeline::Load(
      torva::Info{}, torva::publisher::pipeline::Monitors{}, torva::cfg::Config::New(),
      torva::publisher::pipeline::NewDefaultSupporter(),
      torva::publisher::pipeline::OutputFromNamespace(ns, torva::Info{}, registry));
  if (!pipeline.ok()) {
    std::fprintf(stderr, "%s\n", pipeline.status().message().c_str());
    return 1;
  }
  // The handler refers to these locals, which are destroyed before pipeline is, so the pipeline
  // has to be closed while they still exist.
  std::mutex mu;
  std::condition_variable cv;
  size_t acked = 0;
  torva::publisher::PipelineACKHandler h;
  h.ack_count = [&](int n) {
    // The lock is needed because acknowledgements can arrive on another thread while main
    // publishes or waits.
    std::lock_guard lock(mu);
    acked += static_cast<size_t>(n);
    cv.notify_all();
  };
  (void)(*pipeline)->SetACKHandler(h);
  torva::publisher::ClientConfig cc;
  cc.publish_mode = torva::publisher::PublishMode::ModeGuaranteed;
  auto client = (*pipeline)->ConnectWith(cc);
  if (!client.ok()) return 1;

  const double cpu0 = ProcessCpu(), t0 = Now();
  for (size_t i = 0; i < events; ++i) {
    torva::Event e;
    e.fields.Set("json", pool[i % pool.size()]);
    (*client)->Publish(std::move(e));
  }
  {
    std::unique_lock lock(mu);
    // The condition is tested under the lock before sleeping and after each wake-up, so
    // acknowledgements that came in during publishing are not missed and spurious wake-ups do no
    // harm.
    cv.wait(lock, [&] { return acked >= events; });
  }
  // Both figures are taken before the Close calls, so they run up to the last acknowledgement and
  // leave out the shutdown.
  const double wall = Now() - t0, cpu = ProcessCpu() - cpu0;
  (void)(*client)->Close();
  (void)(*pipeline)->Close();
  kill(child, SIGTERM);
  // Waits for the child to end, so it is not left behind as a zombie.
  waitpid(child, nullptr, 0);

  // Millions of events: 500000 gives 0.5, so 1.2 CPU seconds print as 2.4 per million.
  const double m = static_cast<double>(events) / 1e6;
  std::printf("events            %zu (batch_size %d, %.0f bytes of JSON each)\n", events,
              batch_size, static_cast<double>(json_bytes) / static_cast<double>(events));
  std::printf(
      "pipeline          %.0f events/s, %.3f CPU s per M events (%.3f without making "
      "the events)\n",
      static_cast<double>(events) / wall, cpu / m, (cpu - gen_cpu) / m);
  // This rate is per CPU second of compression, whereas the pipeline's rate above is per second of
  // wall time.
  std::printf("gzip -6 alone     %.0f events/s, %.3f CPU s per M events\n", events / gzip_cpu,
              gzip_cpu / m);
  // With 1.2 s for the pipeline, 0.1 s for making events and 1.0 s for gzip, the ratio is 1.10.
  std::printf("ratio             %.2f (pipeline CPU per event / gzip's)\n",
              (cpu - gen_cpu) / gzip_cpu);
  std::printf("peak RSS          %ld KiB\n", PeakRssKb());
  return 0;
}
