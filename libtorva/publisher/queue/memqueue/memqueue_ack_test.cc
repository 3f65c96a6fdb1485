// Acknowledgement order of the memory queue, alone and under concurrent producers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libtorva/publisher/queue/memqueue/memqueue.h"
#include "libtorva/publisher/queue/memqueue/testing_util.h"

namespace torva::publisher::queue::memqueue {
namespace {

using testing::ACKLog;
using testing::IdOf;
using testing::NumberedEvent;
using namespace std::chrono_literals;

// A min_events of 0 gives direct mode, where the timeout plays no part.
std::unique_ptr<MemQueue> MakeAckQueue(int events, int min_events, std::chrono::nanoseconds timeout,
                                       publisher::queue::ACKListener* listener) {
  Settings s;
  s.events = events;
  s.flush_min_events = min_events;
  s.flush_timeout = timeout;
  auto q = MemQueue::New(listener, s);
  EXPECT_TRUE(q.ok()) << q.status().message();
  return std::move(q).value();
}

// The batches cover positions [0, 2) and [2, 5). Acknowledging the second only marks its record,
// since the broker still waits for batch 0; the first ACK then lets the loop collect 2 + 3 = 5
// events in one pass.
TEST(MemQueueACKTest, LaterBatchWaitsForEarlierOneAndBothAreReportedTogether) {
  ACKLog log;
  auto q = MakeAckQueue(64, 0, 1s, &log);
  auto p = q->Producer({.ack = log.Producer("P")});
  auto c = q->Consumer();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(p->Publish(NumberedEvent(i)));
  auto first = c->Get(2);
  auto second = c->Get(3);
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE((*second)->ACK().ok());
  ASSERT_TRUE((*first)->ACK().ok());
  ASSERT_TRUE(log.WaitForEntries(2));
  EXPECT_EQ(log.Entries(), std::vector<std::string>({"L5", "P5"}));
}

// B's newest event has sequence 2 and A's has 3, which give the two counts. Older events of either
// producer are at or below its last reported sequence and are skipped. The forgetful event counts
// for the listener only, hence 6 against 2 + 3.
TEST(MemQueueACKTest, EachProducerGetsOneCallbackWithItsOwnCountAfterTheListener) {
  ACKLog log;
  auto q = MakeAckQueue(64, 0, 1s, &log);
  auto a = q->Producer({.ack = log.Producer("A")});
  auto b = q->Producer({.ack = log.Producer("B")});
  auto forgetful = q->Producer({});
  auto c = q->Consumer();
  // A B A F A B: the newest event is B's, so B is told first.
  publisher::queue::Producer* order[] = {a.get(),         b.get(), a.get(),
                                         forgetful.get(), a.get(), b.get()};
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(order[i]->Publish(NumberedEvent(i)));
  // A size of 0 sets no limit, so all six events land in one batch and one acknowledgement pass.
  auto batch = c->Get(0);
  ASSERT_TRUE(batch.ok());
  ASSERT_TRUE((*batch)->ACK().ok());
  ASSERT_TRUE(log.WaitForEntries(3));
  EXPECT_EQ(log.Entries(), std::vector<std::string>({"L6", "B2", "A3"}));
}

TEST(MemQueueACKTest, SuccessiveCyclesReportOnlyNewEvents) {
  ACKLog log;
  auto q = MakeAckQueue(64, 0, 1s, &log);
  auto p = q->Producer({.ack = log.Producer("P")});
  auto c = q->Consumer();
  for (int round = 1; round <= 3; ++round) {
    for (int i = 0; i < round; ++i) ASSERT_TRUE(p->Publish(NumberedEvent(i)));
    auto b = c->Get(0);
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE((*b)->ACK().ok());
    // Waiting out both entries of a round keeps the passes apart; otherwise the loop could merge
    // two rounds into one report. In round 3 the newest sequence is 6 and the last reported one 3,
    // so the callback gets 3.
    ASSERT_TRUE(log.WaitForEntries(2 * round));
  }
  EXPECT_EQ(log.Entries(), std::vector<std::string>({"L1", "P1", "L2", "P2", "L3", "P3"}));
}

// Several producers publish concurrently while a consumer takes batches of varying sizes and
// acknowledges them out of order. Every producer must see its events delivered in its own order,
// and the callbacks must account for every delivered event exactly once.
struct StressCase {
  const char* name;
  int events;
  int min_events;
  bool cancel_one;  // producer 0 is cancelled (DropOnCancel) half way
};

class MemQueueStressTest : public ::testing::TestWithParam<StressCase> {};

TEST_P(MemQueueStressTest, OrderAndAccountingHoldUnderConcurrency) {
  const StressCase tc = GetParam();
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  ACKLog log;
  // In buffered mode the short timeout releases a last buffer that stays below min_events once the
  // producers have stopped.
  auto q = MakeAckQueue(tc.events, tc.min_events, 2ms, &log);

  std::atomic<long> callback_total[kProducers] = {};
  std::atomic<int> dropped[kProducers] = {};
  std::vector<std::unique_ptr<publisher::queue::Producer>> producers;
  for (int k = 0; k < kProducers; ++k) {
    producers.push_back(q->Producer(
        {.ack = [&, k](int n) { callback_total[k].fetch_add(n, std::memory_order_relaxed); },
         .on_drop = [&, k](publisher::Event) { dropped[k].fetch_add(1); },
         .drop_on_cancel = true}));
  }
  std::atomic<int> published[kProducers] = {};
  std::atomic<int> removed{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < kProducers; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Cancel runs on the producer's own thread between two publishes, so exactly 2500 events
        // were accepted before it and the next Publish returns false. Its return value counts
        // stored events; those still in the hand-off go to on_drop before it returns.
        if (tc.cancel_one && k == 0 && i == kPerProducer / 2) removed = producers[0]->Cancel();
        // The id carries producer and index: 2000017 is event 17 of producer 2.
        if (!producers[k]->Publish(NumberedEvent(k * 1000000 + i))) break;
        published[k].fetch_add(1, std::memory_order_relaxed);
      }
    });
  }

  // Consumer: the last id seen per producer must grow. Batches are acknowledged in shuffled
  // groups; each is at most a quarter of the queue and at most three are held back while asking
  // for the next, so the queue always has room for more.
  auto c = q->Consumer();
  // The seed fixes the drawn numbers, not the interleaving of the threads. Only the consumer
  // thread draws from it.
  std::mt19937 rng(7);
  std::mutex mu;
  std::condition_variable progress;
  long delivered = 0;  // under mu
  bool in_order = true;
  std::thread consumer([&] {
    std::vector<std::unique_ptr<publisher::queue::Batch>> held;
    int last[kProducers];
    std::fill(std::begin(last), std::end(last), -1);
    for (;;) {
      // The size runs from 1 to events / 4, so 1 to 16 for a queue of 64. It must not be 0, which
      // would lift the limit.
      auto b = c->Get(1 + static_cast<int>(rng() % (tc.events / 4)));
      if (!b.ok()) break;
      long n = 0;
      auto events = (*b)->Events();
      // Events are read and counted before the batch can be acknowledged, because their slots are
      // cleared afterwards.
      for (const auto& e : *events) {
        const int id = IdOf(e);
        const int k = id / 1000000;
        in_order = in_order && id % 1000000 > last[k];
        last[k] = id % 1000000;
        ++n;
      }
      held.push_back(std::move(b).value());
      if (held.size() > 3 || rng() % 3 == 0) {
        std::shuffle(held.begin(), held.end(), rng);
        for (auto& h : held) ASSERT_TRUE(h->ACK().ok());
        held.clear();
      }
      {
        std::lock_guard lk(mu);
        delivered += n;
      }
      progress.notify_all();
    }
    // Batches still held when Get ends must be acknowledged too, or the listener's sum would never
    // reach the expected total. The broker accepts this after the consumer is closed.
    for (auto& h : held) ASSERT_TRUE(h->ACK().ok());
  });
  // The consumer must already be running here: the ring takes far fewer events than are published,
  // so Publish would block for good. After the joins, published, removed and dropped are final.
  for (auto& t : threads) t.join();

  long expected = 0;
  for (int k = 0; k < kProducers; ++k) expected += published[k];
  // Accepted events that Cancel took back are never delivered. Without a cancel 4 * 5000 = 20000
  // are expected; with one, 3 * 5000 + 2500 = 17500 less those removed or dropped.
  expected -= removed + dropped[0];
  {
    std::unique_lock lk(mu);
    // Delivery must finish before Close, since a closed consumer gets end of stream even while
    // events are ready.
    ASSERT_TRUE(progress.wait_for(lk, 20s, [&] { return delivered >= expected; }));
  }
  ASSERT_TRUE(c->Close().ok());
  consumer.join();
  ASSERT_TRUE(log.WaitForSum("L", expected)) << log.Sum("L") << " of " << expected;

  EXPECT_TRUE(in_order);
  EXPECT_EQ(delivered, expected);
  EXPECT_EQ(log.Sum("L"), expected);
  for (int k = 0; k < kProducers; ++k) {
    long want = published[k];
    if (k == 0) want -= removed + dropped[0];
    // Producers hear of their acknowledgements after the queue's listener does: await them.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The deadline turns a missing callback into a failed comparison below instead of a hang.
    while (callback_total[k].load() < want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(callback_total[k].load(), want) << "producer " << k;
    if (!tc.cancel_one || k != 0) {
      EXPECT_EQ(published[k].load(), kPerProducer);
    }
  }
  if (tc.cancel_one) {
    EXPECT_EQ(published[0].load(), kPerProducer / 2);
  }
}

// The name generator makes each case's name the suffix of its test, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, MemQueueStressTest,
                         ::testing::Values(StressCase{"direct", 64, 0, false},
                                           StressCase{"buffered", 64, 16, false},
                                           StressCase{"direct_cancel", 64, 0, true},
                                           StressCase{"buffered_cancel", 256, 32, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torva::publisher::queue::memqueue
