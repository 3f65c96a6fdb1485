// The memory queue's publish -> batch -> acknowledge cycle: producers publish numbered events,
// one consumer takes batches of up to 2048 and acknowledges them, and every producer is told of
// its acknowledged events. One iteration moves kEvents events end to end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "libtorva/publisher/queue/memqueue/memqueue.h"
#include "libtorva/publisher/queue/memqueue/testing_util.h"

namespace torva::publisher::queue::memqueue {
namespace {

// 262144 events, which must divide evenly by the producer count: four producers publish 65536
// each. A remainder would be dropped by the integer division, and Wait would then block for events
// nobody published.
constexpr int kEvents = 1 << 18;

// Lets the benchmark thread sleep until the queue has reported a given number of acknowledged
// events; the mutex guards both the count and the target.
class CountingListener : public publisher::queue::ACKListener {
 public:
  void OnACK(int n) override {
    std::lock_guard lk(mu_);
    acked_ += n;
    if (acked_ >= want_) cv_.notify_all();
  }
  // Call this before the producers start, because it resets the count and would discard
  // acknowledgements already reported.
  void Expect(long want) {
    std::lock_guard lk(mu_);
    acked_ = 0;
    want_ = want;
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return acked_ >= want_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long acked_ = 0;
  long want_ = 0;
};

// Args: producers, flush.min_events (0: direct mode).
void BM_PublishBatchAck(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  CountingListener listener;
  Settings s;
  s.flush_min_events = static_cast<int>(state.range(1));
  s.flush_timeout = std::chrono::milliseconds(1);
  auto q = std::move(MemQueue::New(&listener, s)).value();
  std::atomic<long> producer_acks{0};
  std::vector<std::unique_ptr<publisher::queue::Producer>> ps;
  for (int k = 0; k < producers; ++k) {
    // The callback holds a reference to producer_acks, which is declared before the producers so
    // that it outlives them. It is atomic because callbacks may run on another thread than the one
    // reading it.
    ps.push_back(q->Producer({.ack = [&](int n) { producer_acks += n; }}));
  }
  auto consumer = q->Consumer();
  // Drains the queue for the whole benchmark, across iterations, until Get fails after the
  // consumer is closed.
  std::thread output([&] {
    for (;;) {
      auto b = consumer->Get(2048);
      if (!b.ok()) return;
      benchmark::DoNotOptimize((*b)->Events().value().data());
      (void)(*b)->ACK();
    }
  });

  for (auto _ : state) {
    listener.Expect(kEvents);
    std::vector<std::thread> threads;
    for (int k = 0; k < producers; ++k) {
      // k is captured by value because the loop changes it while the threads are already running.
      threads.emplace_back([&, k] {
        for (int i = 0; i < kEvents / producers; ++i) {
          (void)ps[k]->Publish(testing::NumberedEvent(i));
        }
      });
    }
    for (auto& t : threads) t.join();
    // Joining only shows that the events were published. Waiting for their acknowledgement puts
    // the full cycle in the timing and keeps late acknowledgements out of the next iteration's
    // count.
    listener.Wait();
  }
  (void)consumer->Close();
  // The thread uses the consumer by reference, so it has to finish before the locals are
  // destroyed.
  output.join();
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.counters["producer_acks"] = static_cast<double>(producer_acks.load());
}
// Real time is used because the work happens on other threads, which the benchmark thread's own
// CPU time would miss.
BENCHMARK(BM_PublishBatchAck)
    ->ArgNames({"producers", "min_events"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 2048})
    ->Args({4, 2048})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torva::publisher::queue::memqueue
