// Storage, modes, bounds and cancellation of the memory queue.
#include "libtorva/publisher/queue/memqueue/memqueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "libtorva/publisher/queue/memqueue/testing_util.h"

namespace torva::publisher::queue::memqueue {
namespace {

using testing::ACKLog;
using testing::IdOf;
using testing::NumberedEvent;
using namespace std::chrono_literals;

std::unique_ptr<MemQueue> MakeQueue(int events, int min_events, std::chrono::nanoseconds timeout,
                                    publisher::queue::ACKListener* listener = nullptr) {
  Settings s;
  s.events = events;
  s.flush_min_events = min_events;
  s.flush_timeout = timeout;
  auto q = MemQueue::New(listener, s);
  EXPECT_TRUE(q.ok()) << q.status().message();
  return std::move(q).value();
}

std::vector<int> Ids(publisher::queue::Batch& b) {
  std::vector<int> ids;
  auto events = b.Events();
  for (const auto& e : *events) ids.push_back(IdOf(e));
  return ids;
}

std::vector<int> Range(int from, int to) {  // [from, to]
  std::vector<int> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

void PublishRange(publisher::queue::Producer& p, int from, int to) {
  for (int i = from; i <= to; ++i) {
    auto e = NumberedEvent(i);
    ASSERT_TRUE(p.Publish(std::move(e))) << i;
  }
}

TEST(MemQueueTest, RejectsInvalidSettings) {
  Settings s;
  s.events = 1024;  // below the default flush.min_events
  auto q = MemQueue::New(nullptr, s);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.status().message(), "flush.min_events must be less events");
}

TEST(MemQueueTest, DirectModeHandsOutWhatIsStoredUpToTheRequestedSize) {
  auto q = MakeQueue(64, 0, 1s);
  EXPECT_EQ(q->BufferConfig().max_events, 64);
  auto p = q->Producer({});
  auto c = q->Consumer();
  PublishRange(*p, 1, 5);
  struct Step {
    int sz;
    std::vector<int> ids;
  };
  const Step steps[] = {{3, {1, 2, 3}}, {0, {4, 5}}};
  for (const Step& s : steps) {
    auto b = c->Get(s.sz);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(Ids(**b), s.ids);
    EXPECT_TRUE((*b)->ACK().ok());
  }
}

TEST(MemQueueTest, BufferedModeHandsOutFullBuffersAndNeverSpansTwo) {
  auto q = MakeQueue(64, 4, 1h);
  auto p = q->Producer({});
  auto c = q->Consumer();
  PublishRange(*p, 1, 9);  // two full buffers; the 9th waits for a flush that never comes here
  struct Step {
    int sz;
    std::vector<int> ids;
  };
  const Step steps[] = {{3, {1, 2, 3}}, {0, {4}}, {100, {5, 6, 7, 8}}};
  for (const Step& s : steps) {
    auto b = c->Get(s.sz);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(Ids(**b), s.ids);
  }
}

TEST(MemQueueTest, BufferedModeFlushesAPartialBufferAfterTheTimeout) {
  auto q = MakeQueue(128, 100, 50ms);
  auto p = q->Producer({});
  auto c = q->Consumer();
  PublishRange(*p, 1, 10);
  const auto started = std::chrono::steady_clock::now();
  auto b = c->Get(0);
  ASSERT_TRUE(b.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 40ms);  // held until the timeout
  EXPECT_EQ(Ids(**b), Range(1, 10));
}

TEST(MemQueueTest, EventsAppendedToAFlushedBufferAreReadyAtOnce) {
  // After the timeout flushed ten events and five were taken, an 11th joins the flushed buffer:
  // the next batch holds 6..11 without starting another timeout (which would split off 11).
  auto q = MakeQueue(128, 100, 50ms);
  auto p = q->Producer({});
  auto c = q->Consumer();
  PublishRange(*p, 1, 10);
  auto first = c->Get(5);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(Ids(**first), Range(1, 5));
  PublishRange(*p, 11, 11);
  auto second = c->Get(0);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(Ids(**second), Range(6, 11));
}

TEST(MemQueueTest, BoundsStorageAndHandOffThenBlocks) {
  for (int min_events : {0, 16}) {
    SCOPED_TRACE(min_events);
    auto q = MakeQueue(32, min_events, 1h);
    auto p = q->Producer({.ack = [](int) {}});
    auto c = q->Consumer();
    for (int i = 1; i <= 52; ++i) {
      auto e = NumberedEvent(i);
      ASSERT_TRUE(p->TryPublish(std::move(e))) << i;  // 32 stored, 20 in the hand-off
    }
    auto refused = NumberedEvent(53);
    EXPECT_FALSE(p->TryPublish(std::move(refused)));
    EXPECT_EQ(IdOf(refused), 53);  // a refused event is left with the caller

    // Only stored events reach consumers.
    std::vector<int> got;
    std::vector<std::unique_ptr<publisher::queue::Batch>> held;
    while (got.size() < 32) {
      auto b = c->Get(0);
      ASSERT_TRUE(b.ok());
      for (int id : Ids(**b)) got.push_back(id);
      held.push_back(std::move(b).value());
    }
    EXPECT_EQ(got, Range(1, 32));

    // A waiting Publish completes once acknowledgements make room.
    auto blocked = std::async(std::launch::async, [&] { return p->Publish(NumberedEvent(53)); });
    for (auto& b : held) ASSERT_TRUE(b->ACK().ok());
    EXPECT_TRUE(blocked.get());
    // Direct mode hands out all 21; buffered mode one full buffer (the rest awaits its flush).
    const size_t ready = min_events == 0 ? 21 : 16;
    got.clear();
    while (got.size() < ready) {
      auto b = c->Get(0);
      ASSERT_TRUE(b.ok());
      for (int id : Ids(**b)) got.push_back(id);
    }
    EXPECT_EQ(got, Range(33, 32 + static_cast<int>(ready)));
  }
}

TEST(MemQueueTest, CancelReleasesAWaitingPublish) {
  auto q = MakeQueue(32, 0, 1s);
  auto p = q->Producer({});
  for (int i = 1; i <= 52; ++i) ASSERT_TRUE(p->TryPublish(NumberedEvent(i)));
  auto blocked = std::async(std::launch::async, [&] {
    auto e = NumberedEvent(53);
    bool ok = p->Publish(std::move(e));
    return std::make_pair(ok, IdOf(e));
  });
  EXPECT_EQ(p->Cancel(), 0);
  auto [ok, id] = blocked.get();
  EXPECT_FALSE(ok);  // the queue never had room for it
  EXPECT_EQ(id, 53);
  EXPECT_FALSE(p->TryPublish(NumberedEvent(54)));
}

TEST(MemQueueTest, CancelRemovesOnlyUnhandedEventsWhenAsked) {
  struct Case {
    int min_events;
    bool ack;
    bool drop_on_cancel;
    int removed;
    std::vector<int> delivered_after_cancel;
  };
  // A publishes odd ids, B even ones: A1 B2 A3 B4 A5 B6; the first batch (1, 2) is handed out
  // before A is cancelled.
  const Case cases[] = {
      {0, true, true, 2, {4, 6}},        {0, true, false, 0, {3, 4, 5, 6}},
      {0, false, true, 0, {3, 4, 5, 6}},  // a forgetful producer keeps its events queued
      {2, true, true, 2, {4, 6}},         // buffered: removed from every buffer
      {2, true, false, 0, {3, 4, 5, 6}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::Message() << "min_events " << tc.min_events << " ack " << tc.ack
                                      << " drop_on_cancel " << tc.drop_on_cancel);
    ACKLog log;
    auto q = MakeQueue(64, tc.min_events, 1h, &log);
    publisher::queue::ProducerConfig a_cfg{.drop_on_cancel = tc.drop_on_cancel};
    if (tc.ack) a_cfg.ack = log.Producer("A");
    auto a = q->Producer(a_cfg);
    auto b = q->Producer({.ack = log.Producer("B")});
    auto c = q->Consumer();
    for (int i = 1; i <= 6; ++i) ASSERT_TRUE((i % 2 ? a : b)->Publish(NumberedEvent(i)));
    auto first = c->Get(2);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(Ids(**first), std::vector<int>({1, 2}));
    EXPECT_EQ(a->Cancel(), tc.removed);

    std::vector<int> got;
    std::vector<std::unique_ptr<publisher::queue::Batch>> held;
    while (got.size() < tc.delivered_after_cancel.size()) {
      auto next = c->Get(0);
      ASSERT_TRUE(next.ok());
      for (int id : Ids(**next)) got.push_back(id);
      held.push_back(std::move(next).value());
    }
    EXPECT_EQ(got, tc.delivered_after_cancel);

    // Handed-out events of the cancelled producer are still acknowledged to it.
    ASSERT_TRUE((*first)->ACK().ok());
    for (auto& h : held) ASSERT_TRUE(h->ACK().ok());
    const long total = 2 + static_cast<long>(got.size());
    ASSERT_TRUE(log.WaitForSum("L", total));
    ASSERT_TRUE(log.WaitForSum("B", 3));
    if (tc.ack) {
      ASSERT_TRUE(log.WaitForSum("A", total - 3));
      EXPECT_EQ(log.Sum("A"), total - 3);
    } else {
      EXPECT_EQ(log.Sum("A"), 0);
    }
  }
}

TEST(MemQueueTest, LateEventsOfACancelledProducerGoToOnDrop) {
  // The storage is full of B's events, so A's events wait in the hand-off when A is cancelled:
  // they never enter the queue and are handed back in order.
  auto q = MakeQueue(32, 0, 1s);
  std::vector<int> dropped;
  auto a = q->Producer({.ack = [](int) {},
                        .on_drop = [&](publisher::Event e) { dropped.push_back(IdOf(e)); },
                        .drop_on_cancel = true});
  auto b = q->Producer({.ack = [](int) {}});
  for (int i = 1; i <= 32; ++i) ASSERT_TRUE(b->Publish(NumberedEvent(i)));
  for (int i = 101; i <= 103; ++i) ASSERT_TRUE(a->Publish(NumberedEvent(i)));
  ASSERT_TRUE(b->Publish(NumberedEvent(33)));
  EXPECT_EQ(a->Cancel(), 0);  // none of A's events was stored
  EXPECT_EQ(dropped, std::vector<int>({101, 102, 103}));

  auto c = q->Consumer();
  auto first = c->Get(0);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(Ids(**first), Range(1, 32));
  ASSERT_TRUE((*first)->ACK().ok());
  auto second = c->Get(0);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(Ids(**second), std::vector<int>({33}));
}

TEST(MemQueueTest, BatchAndConsumerMisuseIsReported) {
  auto q = MakeQueue(64, 0, 1s);
  auto p = q->Producer({});
  auto c = q->Consumer();
  ASSERT_TRUE(p->Publish(NumberedEvent(1)));
  auto b = c->Get(0);
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE((*b)->ACK().ok());
  EXPECT_EQ((*b)->ACK().message(), "Can not acknowledge already acknowledged batch");
  EXPECT_EQ((*b)->Events().status().message(), "Get Events from inactive batch");

  ASSERT_TRUE(c->Close().ok());
  EXPECT_EQ(c->Close().message(), "already closed");
  EXPECT_TRUE(publisher::queue::IsEndOfStream(c->Get(0).status()));
}

TEST(MemQueueTest, ClosingEndsWaitingCalls) {
  struct Case {
    const char* what;
    bool close_queue;  // else close the consumer
  };
  for (const Case tc : {Case{"consumer", false}, Case{"queue", true}}) {
    SCOPED_TRACE(tc.what);
    auto q = MakeQueue(64, 0, 1s);
    auto c = q->Consumer();
    auto waiting = std::async(std::launch::async, [&] { return c->Get(0).status(); });
    if (tc.close_queue) {
      ASSERT_TRUE(q->Close().ok());
    } else {
      ASSERT_TRUE(c->Close().ok());
    }
    EXPECT_TRUE(publisher::queue::IsEndOfStream(waiting.get()));
  }
  // A producer waiting on a full queue gives up when the queue closes.
  auto q = MakeQueue(32, 0, 1s);
  auto p = q->Producer({});
  for (int i = 0; i < 52; ++i) ASSERT_TRUE(p->TryPublish(NumberedEvent(i)));
  auto blocked = std::async(std::launch::async, [&] { return p->Publish(NumberedEvent(52)); });
  ASSERT_TRUE(q->Close().ok());
  EXPECT_FALSE(blocked.get());
}

}  // namespace
}  // namespace torva::publisher::queue::memqueue
