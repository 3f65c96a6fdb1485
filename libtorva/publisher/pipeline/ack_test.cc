/*
 * Exercises the acknowledgement trackers from the bottom up: first the gap counter and the
 * private-value tracker alone, then ACKTracking with a pipeline-wide handler, and last the whole
 * path through a real memory queue. Events carry an int id as their private value, so a report can
 * be checked against what was added. Callbacks arrive on tracker or collector threads, so the
 * tests gather them in a locked Reports object and wait for an expected number. Where a test has
 * to prove that nothing more arrives, it destroys the tracker first, which joins its thread.
 */
#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libtorva/publisher/pipeline/acker.h"
#include "libtorva/publisher/pipeline/acker_pipeline.h"
#include "libtorva/publisher/queue/memqueue/memqueue.h"

namespace torva::publisher::pipeline {
namespace {

using namespace std::chrono_literals;

torva::Event EventWith(int id) {
  torva::Event e;
  e.private_data = id;
  return e;
}

std::vector<int> Ints(const PrivateList& list) {
  std::vector<int> out;
  // any_cast throws on any other type, so this suits just those events whose private value is an
  // int, as EventWith makes them.
  for (const auto& v : list) out.push_back(std::any_cast<int>(v));
  return out;
}

publisher::PipelineACKHandler Handler(std::function<void(int)> count,
                                      std::function<void(PrivateList)> events,
                                      std::function<void(PrivateList)> lasts) {
  publisher::PipelineACKHandler h;
  h.ack_count = std::move(count);
  h.ack_events = std::move(events);
  h.ack_last_events = std::move(lasts);
  return h;
}

publisher::PipelineACKHandler EventsHandler(std::function<void(PrivateList)> events) {
  return Handler(nullptr, std::move(events), nullptr);
}

// Collects reports made on any thread and lets the test await them.
template <typename T>
class Reports {
 public:
  void Add(T v) {
    {
      std::lock_guard lk(mu_);
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  // Returns a copy of everything collected so far, which can be more than n items. After ten
  // seconds without enough reports it records a test failure and still returns what there is, so
  // the caller's comparison shows what was missing.
  std::vector<T> WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, 10s, [&] { return items_.size() >= n; }));
    return items_;
  }
  // Does not wait, so the result is final only once the reporting thread has been joined.
  std::vector<T> Now() {
    std::lock_guard lk(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

// An operation on a tracker: 'p' publish, 'f' filter out, 'a' acknowledge `n`, 'w' wait until `n`
// calls were made.
struct Op {
  char kind;
  int n = 0;
};

TEST(GapCountACKTest, FilteredEventsAreAcknowledgedInTheirPlace) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::vector<std::pair<int, int>> calls;  // (total, acked)
  };
  // In "runs" the events form two gaps, 2 published with 2 filtered and 1 published with none.
  // Acknowledging 2 uses up the first gap and reports (4, 2); acknowledging 1 more reports (1, 1).
  // In "partial" the first acknowledgement leaves one published event in front of the filtered
  // one, so the filtered event is reported with the second.
  const Case cases[] = {
      {"publish filter publish", {{'p'}, {'f'}, {'p'}, {'a', 1}, {'a', 1}}, {{2, 1}, {1, 1}}},
      {"only filtered", {{'f'}, {'f'}, {'f'}}, {{1, 0}, {1, 0}, {1, 0}}},
      {"filtered first", {{'f'}, {'p'}, {'a', 1}}, {{1, 0}, {1, 1}}},
      {"runs", {{'p'}, {'p'}, {'f'}, {'f'}, {'p'}, {'a', 2}, {'a', 1}}, {{4, 2}, {1, 1}}},
      {"partial", {{'p'}, {'p'}, {'f'}, {'a', 1}, {'a', 1}}, {{1, 1}, {2, 1}}},
      {"one ack over gaps", {{'p'}, {'f'}, {'p'}, {'f'}, {'a', 2}}, {{4, 2}}},
      {"filtered after all acked", {{'p'}, {'a', 1}, {'w', 1}, {'f'}}, {{1, 1}, {1, 0}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Reports<std::pair<int, int>> calls;
    auto acker = NewGapCountACK([&](int total, int acked) { calls.Add({total, acked}); });
    for (const Op& op : tc.ops) {
      if (op.kind == 'a') {
        acker->ACKEvents(op.n);
      } else if (op.kind == 'w') {
        // Without this wait the next filtered event could be added while the published one still
        // counts as pending, and the two would be reported together as (2, 1) instead of (1, 1)
        // and (1, 0).
        calls.WaitFor(static_cast<size_t>(op.n));
      } else {
        EXPECT_TRUE(acker->AddEvent(EventWith(0), op.kind == 'p'));
      }
    }
    EXPECT_EQ(calls.WaitFor(tc.calls.size()), tc.calls);
    acker.reset();  // joins its thread: no late calls
    EXPECT_EQ(calls.Now().size(), tc.calls.size());
  }
}

TEST(EventDataACKTest, HandsOutPrivateValuesInPublishOrder) {
  Reports<std::pair<std::vector<int>, int>> calls;
  // The tracker's thread runs this callback, with the values of one acknowledged stretch at a
  // time.
  auto acker = NewEventDataACK(true, [&](PrivateList data, int acked) {
    calls.Add({Ints(data), acked});
  });
  EXPECT_TRUE(acker->AddEvent(EventWith(1), true));
  EXPECT_TRUE(acker->AddEvent(EventWith(2), false));
  EXPECT_TRUE(acker->AddEvent(EventWith(3), true));
  // Covers events 1 and 2, since the filtered event 2 sits behind the published event 1; the next
  // acknowledgement covers 3 alone.
  acker->ACKEvents(1);
  acker->ACKEvents(1);
  using Call = std::pair<std::vector<int>, int>;
  EXPECT_EQ(calls.WaitFor(2), std::vector<Call>({{{1, 2}, 1}, {{3}, 1}}));
}

TEST(ACKTrackingTest, SetACKHandlerChecksItsPreconditions) {
  auto count = [](int) {};
  auto events = [](PrivateList) {};
  struct Case {
    publisher::PipelineACKHandler handler;
    bool connected;
    std::string error;
  };
  // The error text is compared even for success, where the message is empty. The last case sets no
  // callback at all, which is accepted and means that there is no handler.
  const Case cases[] = {
      {Handler(count, events, nullptr), false, "only one callback can be set"},
      {Handler(nullptr, events, events), false, "only one callback can be set"},
      {EventsHandler(events), true, "can not set ack handler on already active pipeline"},
      {EventsHandler(events), false, ""},
      {Handler(nullptr, nullptr, nullptr), false, ""},
  };
  for (const Case& tc : cases) {
    ACKTracking tracking;
    EXPECT_EQ(tracking.SetACKHandler(tc.handler, tc.connected).message(), tc.error);
  }
}

// Plays one queue acknowledgement cycle the way the queue does: the total first, then each
// producer's share.
void QueueCycle(ACKTracking& tracking, const std::vector<std::pair<ACKer*, int>>& shares) {
  int total = 0;
  for (const auto& s : shares) total += s.second;
  // The total has to come first: it opens the cycle in which the collector adds up the shares.
  // Shares arriving with no cycle open would be reported one by one.
  tracking.OnACK(total);
  for (const auto& [acker, n] : shares) acker->ACKEvents(n);
}

TEST(ACKTrackingTest, OneReportPerQueueCycleCoversEveryClient) {
  struct Case {
    const char* name;
    bool last_events;
    std::vector<int> want_sorted;
  };
  const Case cases[] = {
      {"events", false, {1, 2, 3, 11}},  // A: 1, filtered 2, 3; B: 11
      {"last events", true, {3, 11}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Declared before the tracking object and the trackers, so it outlives the threads that write
    // to it.
    Reports<std::vector<int>> reports;
    ACKTracking tracking;
    publisher::PipelineACKHandler h;
    auto record = [&](PrivateList data) { reports.Add(Ints(data)); };
    if (tc.last_events) {
      h.ack_last_events = record;
    } else {
      h.ack_events = record;
    }
    ASSERT_TRUE(tracking.SetACKHandler(h, false).ok());
    auto a = tracking.MakeACKer(true, {}, 0s, nullptr);
    auto b = tracking.MakeACKer(true, {}, 0s, nullptr);
    ASSERT_TRUE(a->AddEvent(EventWith(1), true));
    ASSERT_TRUE(a->AddEvent(EventWith(2), false));
    ASSERT_TRUE(a->AddEvent(EventWith(3), true));
    ASSERT_TRUE(b->AddEvent(EventWith(11), true));
    // The cycle total is 3. Client a's share of 2 covers its three events, as filtered event 2
    // lies between the published ones, and b's share of 1 covers event 11.
    QueueCycle(tracking, {{b.get(), 1}, {a.get(), 2}});
    auto got = reports.WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    std::vector<int> sorted = got[0];
    // The two trackers report from their own threads, so either client's values may come first in
    // the merged list.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, tc.want_sorted);
  }
}

TEST(ACKTrackingTest, FilteredOnlyClientIsReportedWithoutQueueCycles) {
  Reports<std::vector<int>> reports;
  ACKTracking tracking;
  ASSERT_TRUE(
      tracking.SetACKHandler(EventsHandler([&](PrivateList d) { reports.Add(Ints(d)); }), false)
          .ok());
  auto a = tracking.MakeACKer(true, {}, 0s, nullptr);
  // No published event is pending, so each filtered one is passed on alone with an acknowledged
  // count of 0, which the collector reports without an open cycle.
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(a->AddEvent(EventWith(i), false));
  EXPECT_EQ(reports.WaitFor(3), std::vector<std::vector<int>>({{1}, {2}, {3}}));
}

TEST(ACKTrackingTest, ClientCallbacksFollowTheHandlerAndStopWhenClosing) {
  Reports<std::vector<int>> pipeline;
  Reports<std::string> client;
  ACKTracking tracking;
  ASSERT_TRUE(
      tracking.SetACKHandler(EventsHandler([&](PrivateList d) { pipeline.Add(Ints(d)); }), false)
          .ok());
  int after_close = 0;
  // With a close wait of zero, Close runs the after_close callback on the calling thread, so a
  // plain int is enough for the counter.
  auto a = tracking.MakeACKer(
      true, {.ack_count = [&](int n) { client.Add("count" + std::to_string(n)); }}, 0s,
      [&] { ++after_close; });
  ASSERT_TRUE(a->AddEvent(EventWith(1), true));
  ASSERT_TRUE(a->AddEvent(EventWith(2), false));
  QueueCycle(tracking, {{a.get(), 1}});
  // The queue acknowledged one event, but the client's count includes the filtered event behind
  // it, hence 2.
  EXPECT_EQ(client.WaitFor(1), std::vector<std::string>({"count2"}));
  EXPECT_EQ(pipeline.WaitFor(1), std::vector<std::vector<int>>({{1, 2}}));

  // Left unacknowledged across Close, to show which side still hears of it afterwards.
  ASSERT_TRUE(a->AddEvent(EventWith(3), true));
  a->Close();
  EXPECT_EQ(after_close, 1);
  // Refused before its value is stored, so id 4 must not turn up in the pipeline's next report.
  EXPECT_FALSE(a->AddEvent(EventWith(4), true));
  QueueCycle(tracking, {{a.get(), 1}});
  // The pipeline still hears of the closed client's events; the client does not.
  EXPECT_EQ(pipeline.WaitFor(2), std::vector<std::vector<int>>({{1, 2}, {3}}));
  a.reset();  // joins the tracker's thread: its callback has finished
  EXPECT_EQ(client.Now().size(), 1u);
}

TEST(ACKTrackingTest, CloseWaitsForOutstandingEventsUpToTheLimit) {
  struct Case {
    const char* name;
    int outstanding;
    int acked_after_close;
    std::chrono::milliseconds wait;
  };
  // The long limits are never meant to be used up: those cases must finish well before ten
  // seconds. In the last case 3 of 5 events stay unacknowledged, so closing has to last the full
  // 50 ms.
  const Case cases[] = {
      {"nothing outstanding", 0, 0, 10000ms},
      {"all acknowledged", 5, 5, 10000ms},
      {"limit reached", 5, 2, 50ms},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ACKTracking tracking;
    // Atomic because the closing callback may run on the tracker's waiter thread while this thread
    // reads the counter.
    std::atomic<int> closed{0};
    auto a = tracking.MakeACKer(true, {}, tc.wait, [&] { ++closed; });
    for (int i = 0; i < tc.outstanding; ++i) ASSERT_TRUE(a->AddEvent(EventWith(i), true));
    const auto started = std::chrono::steady_clock::now();
    a->Close();
    if (tc.outstanding == 0) {
      EXPECT_EQ(closed.load(), 1);  // finished at once
    }
    for (int i = 0; i < tc.acked_after_close; ++i) a->ACKEvents(1);
    // Close returns at once when events are outstanding, so only Wait shows that closing is
    // complete.
    a->Wait();
    EXPECT_EQ(closed.load(), 1);
    const auto took = std::chrono::steady_clock::now() - started;
    if (tc.acked_after_close < tc.outstanding) {
      EXPECT_GE(took, tc.wait);
    } else {
      EXPECT_LT(took, tc.wait);
    }
  }
}

// Clients publish through the memory queue concurrently, filtering every third event; a consumer
// acknowledges batches. The pipeline-wide handler must see every event exactly once, each
// client's in publish order.
TEST(ACKTrackingTest, EndToEndThroughTheQueueUnderConcurrency) {
  constexpr int kClients = 3;
  // Must stay below 100000, the distance between the id ranges of two clients, or the ids would
  // overlap.
  constexpr int kPerClient = 3000;
  // These three are declared ahead of the tracking object, so they are still alive when the
  // collector thread that uses them is joined.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> seen;
  ACKTracking tracking;
  ASSERT_TRUE(tracking
                  .SetACKHandler(EventsHandler([&](PrivateList d) {
                                   std::lock_guard lk(mu);
                                   for (int v : Ints(d)) seen.push_back(v);
                                   cv.notify_all();
                                 }),
                                 false)
                  .ok());
  struct Listener : publisher::queue::ACKListener {
    ACKTracking* t;
    void OnACK(int n) override { t->OnACK(n); }
  } listener;
  listener.t = &tracking;
  publisher::queue::memqueue::Settings s;
  s.events = 64;
  s.flush_min_events = 8;
  s.flush_timeout = 1ms;
  auto q = std::move(publisher::queue::memqueue::MemQueue::New(&listener, s)).value();

  std::vector<std::shared_ptr<ACKer>> ackers;
  std::vector<std::unique_ptr<publisher::queue::Producer>> producers;
  for (int k = 0; k < kClients; ++k) {
    std::shared_ptr<ACKer> acker = tracking.MakeACKer(true, {}, 0s, nullptr);
    ackers.push_back(acker);
    // The lambda holds a shared pointer, so the tracker lives at least as long as the producer's
    // callback.
    producers.push_back(q->Producer({.ack = [acker](int n) { acker->ACKEvents(n); }}));
  }
  auto consumer = q->Consumer();
  std::thread output([&] {
    for (;;) {
      auto b = consumer->Get(5);
      // The sole way out of this loop, reached once the consumer is closed.
      if (!b.ok()) return;
      ASSERT_TRUE((*b)->ACK().ok());
    }
  });
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back([&, k] {
      for (int i = 0; i < kPerClient; ++i) {
        torva::Event e = EventWith(k * 100000 + i);
        // Events 0, 3, 6 and so on are filtered: 1000 of the 3000 per client.
        const bool publish = i % 3 != 0;
        // The tracker must know of the event before it is published, since the queue may
        // acknowledge it as soon as Publish has it. The call also has to precede the move of e
        // below.
        ASSERT_TRUE(ackers[k]->AddEvent(e, publish));
        if (publish) {
          publisher::Event pe;
          pe.content = std::move(e);
          ASSERT_TRUE(producers[k]->Publish(std::move(pe)));
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return seen.size() >= kClients * kPerClient; }));
  }
  // Closing the consumer makes Get fail and so ends the output thread; joining first would block
  // forever.
  ASSERT_TRUE(consumer->Close().ok());
  output.join();
  ASSERT_TRUE(q->Close().ok());

  std::lock_guard lk(mu);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kClients * kPerClient));
  std::map<int, int> next;  // per client, the next expected id
  for (int v : seen) {
    const int k = v / 100000;
    // Id 200005, for example, belongs to client 2 and must follow 200004. A lost, repeated or
    // reordered event breaks this sequence.
    EXPECT_EQ(v % 100000, next[k]) << "client " << k;
    next[k] = v % 100000 + 1;
  }
}

}  // namespace
}  // namespace torva::publisher::pipeline
