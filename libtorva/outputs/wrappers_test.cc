/*
 * Exercises the clients that wrap other clients, failover and backoff, together with the jittered
 * wait and the forwarding of self-tests. The fakes count calls and return errors the test sets on
 * them, so a test can see what a wrapper passed on to its inner client and how the batch was
 * ended. Two tests block a second thread in a wait of an hour or so and rely on Close to free it,
 * so a regression there shows up as a hang and not as a failed expectation.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libtorva/outputs/backoff.h"
#include "libtorva/outputs/failover.h"
#include "libtorva/outputs/testable.h"

namespace torva::outputs {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Records how it was ended.
class FakeBatch final : public Batch {
 public:
  std::span<publisher::Event> Events() override { return {}; }
  void ACK() override { outcome = "ack"; }
  void Drop() override { outcome = "drop"; }
  void Retry() override { outcome = "retry"; }
  void RetryEvents(std::vector<publisher::Event>) override { outcome = "retry_events"; }
  void Cancelled() override { outcome = "cancelled"; }
  void CancelledEvents(std::vector<publisher::Event>) override { outcome = "cancelled_events"; }
  std::string outcome;
};

// Returns whichever errors the test has stored in it, until the test changes them. It keeps no
// connection state: Publish works without a Connect, so refusing to publish while unconnected has
// to come from the wrapper.
class FakeClient final : public NetworkClient {
 public:
  explicit FakeClient(std::string name) : name_(std::move(name)) {}
  platform::Status Connect() override {
    ++connects;
    return connect_error;
  }
  platform::Status Close() override {
    ++closes;
    return {};
  }
  // Ends the batch before returning, with Retry on an error and ACK otherwise. It does not close
  // itself on failure, so a rise in `closes` is the wrapper's or the test's doing.
  platform::Status Publish(Batch* b) override {
    ++publishes;
    if (!publish_error.ok()) {
      b->Retry();
      return publish_error;
    }
    b->ACK();
    return {};
  }
  std::string String() const override { return name_; }

  // Atomic because one test polls it while another thread is inside Connect.
  std::atomic<int> connects{0};
  int closes = 0, publishes = 0;
  platform::Status connect_error, publish_error;

 private:
  std::string name_;
};

// Names the clients c0, c1 and so on by position, matching the index that FailoverClient::active()
// reports.
std::vector<std::shared_ptr<NetworkClient>> Clients(int n) {
  std::vector<std::shared_ptr<NetworkClient>> v;
  for (int i = 0; i < n; ++i) v.push_back(std::make_shared<FakeClient>("c" + std::to_string(i)));
  return v;
}

TEST(FailoverTest, NeverPicksTheActiveClientAgain) {
  // Two clients are the special case: avoiding the active one leaves a single choice, so the picks
  // must alternate. With more, 200 connects give each client ample chance to be picked.
  for (int n : {2, 3, 5}) {
    SCOPED_TRACE(n);
    FailoverClient f(Clients(n));
    std::vector<int> picks;
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(f.Connect().ok());
      picks.push_back(f.active());
    }
    // Starts at 1 because each pick is compared with the one before it; the first has no
    // predecessor.
    for (size_t i = 1; i < picks.size(); ++i) {
      ASSERT_NE(picks[i], picks[i - 1]) << "at " << i;
      ASSERT_GE(picks[i], 0);
      ASSERT_LT(picks[i], n);
      if (n == 2) {
        ASSERT_EQ(picks[i], 1 - picks[i - 1]);
      }
    }
    if (n > 2) {
      // Every client is reachable, not just a fixed rotation of two.
      std::set<int> seen(picks.begin(), picks.end());
      EXPECT_EQ(static_cast<int>(seen.size()), n);
    }
  }
}

TEST(FailoverTest, WithoutAnActiveClient) {
  FailoverClient none({});
  EXPECT_EQ(none.Connect().message(), "No connection configured");

  auto clients = Clients(2);
  // Copies the shared pointers, so `clients` still refers to the same objects and can be inspected
  // after the wrapper has used them.
  FailoverClient f(clients);
  EXPECT_EQ(f.String(), "failover(c0,c1)");
  EXPECT_EQ(f.Close().message(), "No active connection");
  // Publishing before any Connect must still end the batch, and with a retry, or its events would
  // be stuck with the output.
  FakeBatch b;
  EXPECT_EQ(f.Publish(&b).message(), "No active connection");
  EXPECT_EQ(b.outcome, "retry");

  ASSERT_TRUE(f.Connect().ok());
  FakeBatch b2;
  ASSERT_TRUE(f.Publish(&b2).ok());
  EXPECT_EQ(b2.outcome, "ack");
  // The cast is valid because Clients() creates nothing but FakeClient objects. Counting on the
  // active one proves that Publish and Close went to the client that Connect chose.
  auto* active = static_cast<FakeClient*>(clients[static_cast<size_t>(f.active())].get());
  EXPECT_EQ(active->publishes, 1);
  ASSERT_TRUE(f.Close().ok());
  EXPECT_EQ(active->closes, 1);
}

TEST(BackoffTest, RangesDoubleUpToTheCapAndResetAfterSuccess) {
  const nanoseconds init = milliseconds(10), max = milliseconds(60);
  EqualJitterBackoff b(init, max);
  // Ranges [d/2, d) with d = 20, 40, 60 (capped), 60, ...
  const std::pair<int, int> want[] = {{10, 20}, {20, 40}, {30, 60}, {30, 60}, {30, 60}};
  // The second round proves that Reset goes back to the start: without it the next delay would be
  // at least 30 ms and miss the first range of 10 to 20 ms.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [lo, hi] : want) {
      nanoseconds d = b.Next();
      EXPECT_GE(d, milliseconds(lo));
      EXPECT_LT(d, milliseconds(hi));
    }
    b.Reset();
  }
}

TEST(BackoffTest, CloseEndsARunningWaitAtOnce) {
  EqualJitterBackoff b(std::chrono::hours(1), std::chrono::hours(2));
  // Starts as true so that only a false returned by Wait can satisfy the check below.
  bool completed = true;
  std::thread t([&] { completed = b.Wait(); });
  // Close may run before or after the thread has entered Wait, and both orders must give false.
  // Joining before `completed` is read keeps the two threads from racing on it.
  b.Close();
  t.join();
  EXPECT_FALSE(completed);
  EXPECT_FALSE(b.Wait()) << "a closed backoff never waits again";
}

TEST(BackoffTest, ClientClosesInnerOnPublishErrorAndForwardsResults) {
  auto inner = std::make_shared<FakeClient>("inner");
  // Waits of 1 to 2 ms keep the failing calls below quick.
  BackoffClient c(inner, milliseconds(1), milliseconds(2));
  EXPECT_EQ(c.String(), "backoff(inner)");
  ASSERT_TRUE(c.Connect().ok());

  // A failed publish must make the wrapper close its inner client, while the error and the batch's
  // retry pass through unchanged.
  inner->publish_error = platform::Status::Error("boom");
  FakeBatch b;
  EXPECT_EQ(c.Publish(&b).message(), "boom");
  EXPECT_EQ(b.outcome, "retry");
  EXPECT_EQ(inner->closes, 1);

  inner->connect_error = platform::Status::Error("refused");
  EXPECT_EQ(c.Connect().message(), "refused");

  // Only the publish error is cleared; `connect_error` stays set and makes the slow client's
  // Connect fail further down. The successful publish must leave the close count at 1.
  inner->publish_error = {};
  FakeBatch ok;
  ASSERT_TRUE(c.Publish(&ok).ok());
  EXPECT_EQ(ok.outcome, "ack");
  EXPECT_EQ(inner->closes, 1);

  // Close ends the wait of a failing Connect from another thread.
  BackoffClient slow(inner, std::chrono::hours(1), std::chrono::hours(1));
  // `inner` has seen two Connect calls by now, so the count reaches 3 once this thread has tried
  // to connect. Its error is still "refused", which sends the wrapper into its long wait.
  std::thread t([&] { EXPECT_FALSE(slow.Connect().ok()); });
  // The wait can only end through Close; the thread's join proves it did.
  while (inner->connects < 3) std::this_thread::yield();
  ASSERT_TRUE(slow.Close().ok());
  t.join();
}

// A client with a self-test that reports its name, and a driver that writes the report as lines.
class TestableClient final : public NetworkClient, public Testable {
 public:
  explicit TestableClient(std::string name) : name_(std::move(name)) {}
  platform::Status Connect() override { return {}; }
  platform::Status Close() override { return {}; }
  platform::Status Publish(Batch* b) override {
    b->ACK();
    return {};
  }
  std::string String() const override { return name_; }
  // An empty status means success, so a line-writing driver shows the second call as "dial OK".
  void Test(TestDriver& d) override {
    d.Info("name", name_);
    d.Result("dial", {});
  }

 private:
  std::string name_;
};

// Nested steps append to the same vector with two more spaces of indent, which keeps the report
// flat and in call order. The nested driver lives only as long as the step runs, so a step must
// not keep a reference to it. The vector must outlive the driver.
class LinesDriver final : public TestDriver {
 public:
  explicit LinesDriver(std::vector<std::string>* lines, std::string indent = "")
      : lines_(lines), indent_(std::move(indent)) {}
  void Run(std::string_view name, const std::function<void(TestDriver&)>& step) override {
    lines_->push_back(indent_ + std::string(name));
    LinesDriver nested(lines_, indent_ + "  ");
    step(nested);
  }
  void Info(std::string_view field, std::string_view value) override {
    lines_->push_back(indent_ + std::string(field) + ": " + std::string(value));
  }
  void Result(std::string_view action, const platform::Status& st) override {
    // A failed outcome shows its message in place of "OK".
    lines_->push_back(indent_ + std::string(action) + " " + (st.ok() ? "OK" : st.message()));
  }

 private:
  std::vector<std::string>* lines_;
  std::string indent_;
};

TEST(WrapperSelfTest, BackoffForwardsAndFailoverRunsEachClientAsAStep) {
  struct Case {
    std::string name;
    std::shared_ptr<NetworkClient> client;
    std::vector<std::string> want;
  };
  auto testable = [](const std::string& n) { return std::make_shared<TestableClient>(n); };
  auto plain = [](const std::string& n) { return std::make_shared<FakeClient>(n); };
  auto backoff = [](std::shared_ptr<NetworkClient> c) {
    return std::make_shared<BackoffClient>(std::move(c), milliseconds(1), milliseconds(10));
  };
  // Backoff adds no level of its own, so its inner client's lines appear as if it were not there.
  // Failover puts each client under a numbered step and goes on past one that cannot test itself.
  const std::vector<Case> cases = {
      {"backoff of a testable client", backoff(testable("a")), {"name: a", "dial OK"}},
      {"backoff of a client without a test",
       backoff(plain("a")),
       {"output client doesn't support testing"}},
      {"failover of a testable client, a plain one and a backoff-wrapped testable one",
       std::make_shared<FailoverClient>(std::vector<std::shared_ptr<NetworkClient>>{
           testable("a"), plain("b"), backoff(testable("c"))}),
       {"Client 0", "  name: a", "  dial OK", "Client 1", "  output client doesn't support testing",
        "Client 2", "  name: c", "  dial OK"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Casts sideways from NetworkClient to Testable. Both wrappers must pass it even around a
    // plain client, whose lack of a test then appears as a reported result.
    auto* t = dynamic_cast<Testable*>(c.client.get());
    ASSERT_NE(t, nullptr);
    std::vector<std::string> lines;
    LinesDriver d(&lines);
    t->Test(d);
    EXPECT_EQ(lines, c.want);
  }
}

}  // namespace
}  // namespace torva::outputs
