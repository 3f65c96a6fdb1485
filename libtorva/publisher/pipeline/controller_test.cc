/*
 * Checks how batches spend their time to live, when the work queue holds the consumer back, and
 * how the controller connects, retries and closes. The batch and work queue tests run on fake
 * queue batches without threads of their own. The controller tests go through Harness, which joins
 * a real memory queue to a scripted client, and learn the outcome from the client's counters and
 * the acknowledgements that reach the producer. Events carry numbers, so a test can tell which
 * ones survived.
 */
#include "libtorva/publisher/pipeline/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "libtorva/logp/observer.h"
#include "libtorva/publisher/queue/memqueue/memqueue.h"
#include "libtorva/publisher/queue/memqueue/testing_util.h"

namespace torva::publisher::pipeline {
namespace {

using publisher::queue::memqueue::testing::ACKLog;
using publisher::queue::memqueue::testing::IdOf;
using publisher::queue::memqueue::testing::NumberedEvent;
using std::chrono::seconds;

// A queue batch that only remembers whether it was acknowledged.
class FakeQueueBatch final : public publisher::queue::Batch {
 public:
  explicit FakeQueueBatch(int n, bool* acked) : acked_(acked) {
    for (int i = 0; i < n; ++i) events_.push_back(NumberedEvent(i));
  }
  platform::Result<std::span<publisher::Event>> Events() override {
    return std::span<publisher::Event>(events_);
  }
  platform::Status ACK() override {
    *acked_ = true;
    return {};
  }

 private:
  std::vector<publisher::Event> events_;
  bool* acked_;
};

class CountingObserver final : public Observer {
 public:
  void OutBatchACKed(int n) override { acked += n; }
  void EventsFailed(int n) override { failed += n; }
  void EventsDropped(int n) override { dropped += n; }
  void EventsRetry(int n) override { retry += n; }
  std::atomic<int> acked{0}, failed{0}, dropped{0}, retry{0};
};

TEST(BatchTest, TimeToLiveGivesUpOnlyUnguaranteedEvents) {
  struct Case {
    int ttl;
    bool guaranteed;
    int alive_attempts;  // ReduceTTL calls answering true before the first false; -1: never false
  };
  // A time to live of 11 answers true ten times and false on the eleventh call; 0 sets no limit,
  // and guaranteed events outlive a limit of 11 as well.
  const Case cases[] = {{11, false, 10}, {1, false, 0}, {11, true, -1}, {0, false, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ttl " << c.ttl << " guaranteed " << c.guaranteed);
    bool acked = false;
    auto wq = std::make_shared<WorkQueue>(std::make_shared<Observer>(), logp::Logger("t"));
    Batch b(std::make_unique<FakeQueueBatch>(4, &acked), wq, c.ttl);
    if (c.guaranteed) {
      for (auto& e : b.Events()) e.flags = publisher::FlagGuaranteed;
    }
    int alive = 0;
    // Fifty calls are enough to show "never false", being well past the largest limit of 11.
    for (int i = 0; i < 50 && b.ReduceTTL(); ++i) ++alive;
    EXPECT_EQ(alive, c.alive_attempts == -1 ? 50 : c.alive_attempts);
    if (c.alive_attempts == -1) {
      EXPECT_EQ(b.Events().size(), 4u);
    }
  }
}

TEST(BatchTest, MixedBatchKeepsGuaranteedEventsWithUnlimitedLife) {
  bool acked = false;
  auto wq = std::make_shared<WorkQueue>(std::make_shared<Observer>(), logp::Logger("t"));
  Batch b(std::make_unique<FakeQueueBatch>(5, &acked), wq, 1);
  b.Events()[1].flags = publisher::FlagGuaranteed;
  b.Events()[3].flags = publisher::FlagGuaranteed;
  // The single attempt is used up here, which removes events 0, 2 and 4; the answer is still true
  // because the guaranteed 1 and 3 remain.
  ASSERT_TRUE(b.ReduceTTL());
  ASSERT_EQ(b.Events().size(), 2u);
  EXPECT_EQ(IdOf(b.Events()[0]), 1);
  EXPECT_EQ(IdOf(b.Events()[1]), 3);
  // What is left can no longer expire, so the batch's limit is replaced by -1.
  EXPECT_EQ(b.ttl(), -1);
}

TEST(BatchTest, RetryEventsAcknowledgesTheRestAndRetriesTheGiven) {
  auto obs = std::make_shared<CountingObserver>();
  auto wq = std::make_shared<WorkQueue>(obs, logp::Logger("t"));
  wq->OutputAdded();
  bool acked = false;
  // A raw pointer, since RetryEvents takes the batch over and the test must not touch it
  // afterwards.
  auto* b = new Batch(std::make_unique<FakeQueueBatch>(5, &acked), wq, 3);
  std::vector<publisher::Event> keep;
  for (int i : {0, 2, 4}) keep.push_back(std::move(b->Events()[static_cast<size_t>(i)]));
  b->RetryEvents(std::move(keep));
  // Five events less the three kept leave two acknowledged; the three count as failed.
  EXPECT_EQ(obs->acked, 2);
  EXPECT_EQ(obs->failed, 3);

  std::unique_ptr<Batch> again = wq->Take({});
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(again->Events().size(), 3u);
  EXPECT_EQ(IdOf(again->Events()[1]), 2);
  // One of the three attempts is spent, so 3 became 2.
  EXPECT_EQ(again->ttl(), 2);
  EXPECT_EQ(obs->retry, 3);
  // The queue batch is acknowledged as a whole, so it has to wait for the three retried events
  // even though two are done.
  EXPECT_FALSE(acked);
  again.release()->ACK();
  EXPECT_TRUE(acked);
}

// With 10 workers the consumer waits while 30 or more batches wait for a retry.
TEST(WorkQueueTest, ConsumerWaitsWhileRetriesPileUp) {
  auto wq = std::make_shared<WorkQueue>(std::make_shared<Observer>(), logp::Logger("t"));
  for (int i = 0; i < 10; ++i) wq->OutputAdded();
  // A vector<bool> packs its elements and has no bool* to give out; a deque does.
  std::deque<bool> acked(31, false);  // stable addresses
  for (int i = 0; i < 31; ++i) {
    auto b = std::make_unique<Batch>(
        std::make_unique<FakeQueueBatch>(1, &acked[static_cast<size_t>(i)]), wq, 0);
    wq->Retry(std::move(b), /*cancelled=*/true);
    // No one takes batches in this loop, so after 29 calls the consumer may still run and the
    // 30th, three for each of the 10 workers, stops it.
    EXPECT_EQ(wq->consumer_waiting(), i + 1 >= 30) << "after " << i + 1 << " batches";
  }
  ASSERT_NE(wq->Take({}), nullptr);  // 30 left: still waiting
  EXPECT_TRUE(wq->consumer_waiting());
  ASSERT_NE(wq->Take({}), nullptr);  // 29 left
  EXPECT_FALSE(wq->consumer_waiting());
  wq->Close();
}

// A scripted network client: answers each batch with the next scripted outcome.
class ScriptedClient final : public outputs::NetworkClient {
 public:
  // The outcome given to the constructor applies to every batch. With kBlockUntilClosed, Publish
  // hangs until Close and then hands the batch back for a retry.
  enum Outcome { kAck, kRetry, kBlockUntilClosed };
  explicit ScriptedClient(Outcome outcome) : outcome_(outcome) {}

  platform::Status Connect() override {
    ++connects;
    return {};
  }
  platform::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  platform::Status Publish(outputs::Batch* batch) override {
    ++publishes;
    {
      // The ids are taken before the outcome is reported, because the batch no longer belongs to
      // the client after ACK or Retry.
      std::lock_guard lock(mu_);
      for (const auto& e : batch->Events()) seen.push_back(IdOf(e));
    }
    // publishes was raised before the lock above was taken, so a waiter either sees the new count
    // or is already asleep when this wakes it.
    cv_.notify_all();
    switch (outcome_) {
      case kAck:
        batch->ACK();
        break;
      case kRetry:
        batch->Retry();
        break;
      case kBlockUntilClosed: {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return closed_; });
        batch->Retry();
        break;
      }
    }
    // A retried batch is no failed publish: the status stays OK, so the worker keeps its
    // connection.
    return {};
  }
  std::string String() const override { return "scripted"; }

  bool WaitForPublishes(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(10), [&] { return publishes >= n; });
  }
  std::vector<int> Seen() {
    std::lock_guard lock(mu_);
    return seen;
  }

  std::atomic<int> connects{0}, publishes{0};

 private:
  const Outcome outcome_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> seen;
  bool closed_ = false;
};

struct Harness {
  explicit Harness(std::shared_ptr<outputs::Client> client, int retry) {
    publisher::queue::memqueue::Settings s;
    s.events = 64;
    s.flush_min_events = 0;  // direct mode: batches as soon as events are there
    queue = publisher::queue::memqueue::MemQueue::New(&acks, s).value();
    producer = queue->Producer({.ack = acks.Producer("P")});
    controller = std::make_unique<OutputController>(torva::Info{}, logp::Logger("publisher"),
                                                    std::make_shared<Observer>(), queue.get());
    controller->Set(outputs::Group{{std::move(client)}, 4, retry});
  }
  ~Harness() {
    controller->Close();
    (void)queue->Close();
  }
  void Publish(int n, bool guaranteed) {
    for (int i = 0; i < n; ++i) {
      publisher::Event e = NumberedEvent(i);
      if (guaranteed) e.flags = publisher::FlagGuaranteed;
      ASSERT_TRUE(producer->Publish(std::move(e)));
    }
  }

  // Members are destroyed in reverse order, so acks, to which the queue reports, goes last and the
  // controller goes before the queue it reads from.
  ACKLog acks;
  std::unique_ptr<publisher::queue::memqueue::MemQueue> queue;
  std::unique_ptr<publisher::queue::Producer> producer;
  std::unique_ptr<OutputController> controller;
};

TEST(OutputControllerTest, FirstBatchGoesBackCancelledWhileTheWorkerConnects) {
  auto logs = logp::ObserveLogs(logp::Level::kInfo);
  auto client = std::make_shared<ScriptedClient>(ScriptedClient::kAck);
  // Retry 0: a single failed attempt would give the batch up, so a cancelled batch must not count.
  Harness h(client, 0);
  h.Publish(3, false);
  ASSERT_TRUE(h.acks.WaitForSum("P", 3));
  EXPECT_EQ(client->connects, 1);
  // A batch given up would be acknowledged too, so only the ids the client saw prove that the
  // events were delivered.
  EXPECT_EQ(client->Seen(), (std::vector<int>{0, 1, 2}));
  auto msgs = logs->Messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Connecting to scripted"), msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Connection to scripted established"), msgs.end());
}

TEST(OutputControllerTest, RetryLimitDropsUnguaranteedButNotGuaranteedEvents) {
  for (bool guaranteed : {false, true}) {
    SCOPED_TRACE(guaranteed);
    auto logs = logp::ObserveLogs(logp::Level::kInfo);
    auto client = std::make_shared<ScriptedClient>(ScriptedClient::kRetry);
    Harness h(client, 10);
    // One event: in direct mode two could be taken as one batch or as two, each with its own
    // attempts.
    h.Publish(1, guaranteed);
    if (!guaranteed) {
      // 11 attempts, then the batch is given up and acknowledged towards the producer.
      ASSERT_TRUE(h.acks.WaitForSum("P", 1));
      EXPECT_EQ(client->publishes, 11);
      ASSERT_TRUE(
          logs->WaitFor([](const logp::ObservedEntry& e) { return e.message == "Drop batch"; },
                        std::chrono::milliseconds(1000)));
    } else {
      // 25 publishes lie well beyond the 11 at which an unguaranteed event is dropped.
      ASSERT_TRUE(client->WaitForPublishes(25));
      EXPECT_EQ(h.acks.Sum("P"), 0);
    }
  }
}

TEST(OutputControllerTest, CloseDoesNotWaitForAStalledOutput) {
  auto client = std::make_shared<ScriptedClient>(ScriptedClient::kBlockUntilClosed);
  Harness h(client, 10);
  h.Publish(2, true);
  // Waits until the publish is under way; closing earlier could end the test without a stalled
  // one.
  ASSERT_TRUE(client->WaitForPublishes(1));
  h.controller->Close();  // returns only because Close interrupts the stalled publish
  EXPECT_EQ(h.acks.Sum("P"), 0) << "events in flight at close stay unacknowledged";
}

}  // namespace
}  // namespace torva::publisher::pipeline
