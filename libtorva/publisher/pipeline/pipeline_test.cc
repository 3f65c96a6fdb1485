/*
 * Drives a whole pipeline, from client through queue to a stub output that acknowledges at once,
 * and judges it from outside by callbacks, metrics and error messages. Each test event carries an
 * int id in its private data, which comes back on acknowledgement, so order and completeness can
 * be compared directly. Delivery is asynchronous: tests that depend on it publish, wait on an
 * Acked collector until enough ids have arrived, and then read ids and counters. The fixture gives
 * each pipeline it loads a fresh metrics registry and undoes the process-wide dry-run switch.
 */
#include "libtorva/publisher/pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "libtorva/logp/observer.h"
#include "libtorva/monitoring/metrics.h"
#include "libtorva/publisher/queue/memqueue/memqueue.h"

namespace torva::publisher::pipeline {
namespace {

using std::chrono::seconds;

// The pipeline looks its queue type up in the process-wide registry, which the agent fills at
// start.
[[maybe_unused]] const bool kMemQueueRegistered =
    publisher::queue::memqueue::Register(publisher::queue::GlobalRegistry()).ok();

// Acknowledges every batch.
class AckingClient final : public outputs::Client {
 public:
  platform::Status Close() override { return {}; }
  platform::Status Publish(outputs::Batch* b) override {
    b->ACK();
    return {};
  }
  std::string String() const override { return "acking"; }
};

OutputFactory AckingOutput() {
  return [](std::shared_ptr<outputs::Observer>)
             -> platform::Result<std::pair<std::string, outputs::Group>> {
    return std::make_pair(std::string("acking"),
                          outputs::Success(0, 3, {std::make_shared<AckingClient>()}));
  };
}

// The largest test publishes 40 events, so the 64 configured here leave room for them all.
cfg::Config DirectQueue() {
  return *cfg::NewConfigFrom("queue:\n  mem:\n    events: 64\n    flush.min_events: 0\n");
}

// Collects the Private values the pipeline-wide handler reports.
struct Acked {
  // Guards ids, which the acknowledgement callbacks append to while the test thread waits. Tests
  // compare ids without the lock only after WaitFor has seen every event published so far, when no
  // further Add is due.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> ids;
  void Add(std::vector<torva::Private> privates) {
    std::lock_guard lock(mu);
    // The cast throws std::bad_any_cast for anything but an int, so events sent to this collector
    // must come from Ev or store an int likewise.
    for (auto& p : privates) ids.push_back(std::any_cast<int>(p));
    cv.notify_all();
  }
  // Counts all ids since construction, not those since the last call: a test publishing one event
  // at a time waits for 1, then 2, then 3. Returns false if 10 seconds pass first.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, seconds(10), [&] { return ids.size() >= n; });
  }
};

// The handler keeps the bare pointer, so the Acked must outlive the last callback; wait for all
// published events before it leaves scope.
publisher::PipelineACKHandler EventsHandler(Acked* acked) {
  publisher::PipelineACKHandler h;
  h.ack_events = [acked](std::vector<torva::Private> v) { acked->Add(std::move(v)); };
  return h;
}

// The id goes into private_data even when there are no fields, so an event dropped by the chain
// can still be recognised when it is acknowledged.
torva::Event Ev(int id, bool with_fields) {
  torva::Event e;
  if (with_fields) e.fields.Set("json", common::MapStr{{"id", id}});
  e.private_data = id;
  return e;
}

// An entry that is absent or not a Uint reads as 0, the same as a counter that was never raised.
uint64_t Metric(monitoring::Registry& r, const char* name) {
  auto v = std::dynamic_pointer_cast<monitoring::Uint>(r.Get(name));
  return v ? v->Get() : 0;
}

class PipelineTest : public ::testing::Test {
 protected:
  // The switch is global to the process; without this reset, a dry-run test would leave later
  // pipelines without output, even if it stopped early at a failed ASSERT.
  void TearDown() override { SetPublishDisabled(false); }
  std::unique_ptr<Pipeline> Load(OutputFactory output = AckingOutput()) {
    // A new registry per load makes counters start from zero, which the tests with exact counts
    // need when they load more than one pipeline.
    metrics_ = std::make_shared<monitoring::Registry>("libtorva");
    torva::Info info;
    info.name = "agent-1";
    Monitors monitors;
    monitors.metrics = metrics_;
    auto p =
        Pipeline::Load(info, monitors, DirectQueue(), NewDefaultSupporter(), std::move(output));
    EXPECT_TRUE(p.ok()) << p.status().message();
    return p.ok() ? std::move(p).value() : nullptr;
  }
  uint64_t PipelineMetric(const char* name) {
    auto reg = metrics_->GetRegistry("pipeline");
    return reg ? Metric(*reg, name) : 0;
  }
  std::shared_ptr<monitoring::Registry> metrics_;
};

TEST_F(PipelineTest, ConnectWithRefusesInvalidClientConfigs) {
  auto p = Load();
  auto noop = [](int) {};
  auto noop_events = [](std::vector<torva::Private>) {};
  struct Case {
    publisher::ClientConfig config;
    std::string want;
  };
  std::vector<Case> cases(3);
  cases[0].config.publish_mode = static_cast<publisher::PublishMode>(4);
  cases[0].want = "unknown publish mode 4";
  cases[1].config.ack_count = noop;
  cases[1].config.ack_events = noop_events;
  cases[1].want = "At most one of ACKCount, ACKEvents, ACKLastEvent can be configured";
  // One callback alone satisfies the at-most-one rule, so only its combination with DropIfFull can
  // cause this refusal.
  cases[2].config.publish_mode = publisher::PublishMode::DropIfFull;
  cases[2].config.ack_count = noop;
  cases[2].want = "ACK handlers with DropIfFull mode not supported";
  for (Case& c : cases) {
    auto client = p->ConnectWith(std::move(c.config));
    EXPECT_EQ(client.status().message(), c.want);
  }
}

TEST_F(PipelineTest, AckHandlerOnlyBeforeTheFirstClient) {
  auto p = Load();
  Acked acked;
  publisher::PipelineACKHandler two;
  two.ack_count = [](int) {};
  two.ack_events = [](std::vector<torva::Private>) {};
  // The refused handler must leave nothing behind, since the valid one on the next line is still
  // expected to be accepted.
  EXPECT_EQ(p->SetACKHandler(two).message(), "only one callback can be set");
  ASSERT_TRUE(p->SetACKHandler(EventsHandler(&acked)).ok());
  auto c = p->Connect();
  ASSERT_TRUE(c.ok());
  publisher::PipelineACKHandler count;
  // A single callback is valid in itself, so the message shows that the connected client is what
  // blocks the change.
  count.ack_count = [](int) {};
  EXPECT_EQ(p->SetACKHandler(count).message(),
            "can not set ack handler on already active pipeline");
}

// Events without fields are dropped by the default chain, yet acknowledged in publish order
// between the published ones, through both the client's and the pipeline-wide callbacks.
TEST_F(PipelineTest, FilteredEventsAreAcknowledgedInOrder) {
  auto p = Load();
  Acked pipeline_acked, client_acked;
  ASSERT_TRUE(p->SetACKHandler(EventsHandler(&pipeline_acked)).ok());
  publisher::ClientConfig cc;
  cc.publish_mode = publisher::PublishMode::ModeGuaranteed;
  cc.ack_events = [&](std::vector<torva::Private> v) { client_acked.Add(std::move(v)); };
  auto c = p->ConnectWith(std::move(cc));
  ASSERT_TRUE(c.ok()) << c.status().message();
  std::vector<int> want;
  std::vector<torva::Event> events;
  for (int i = 0; i < 40; ++i) {
    events.push_back(Ev(i, i % 3 != 1));  // every third event has no fields
    want.push_back(i);
  }
  (*c)->PublishAll(std::move(events));
  // The two collectors are filled by separate callbacks, so each needs its own wait before its ids
  // are compared.
  ASSERT_TRUE(pipeline_acked.WaitFor(want.size()));
  ASSERT_TRUE(client_acked.WaitFor(want.size()));
  EXPECT_EQ(pipeline_acked.ids, want);
  EXPECT_EQ(client_acked.ids, want);
  EXPECT_EQ(PipelineMetric("events.total"), 40u);
  // Ids 1, 4, ..., 37 have no fields, which makes 13 dropped; the other 27 of the 40 are published
  // and pass through the queue.
  EXPECT_EQ(PipelineMetric("events.filtered"), 13u);
  EXPECT_EQ(PipelineMetric("events.published"), 27u);
  EXPECT_EQ(PipelineMetric("queue.acked"), 27u);
  EXPECT_EQ(PipelineMetric("events.active"), 0u);
  EXPECT_EQ(PipelineMetric("clients"), 1u);
  ASSERT_TRUE((*c)->Close().ok());
  EXPECT_EQ(PipelineMetric("clients"), 0u);
  auto out = metrics_->GetRegistry("output");
  ASSERT_NE(out, nullptr);
  auto type = std::dynamic_pointer_cast<monitoring::String>(out->Get("type"));
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->Get(), "acking");
}

TEST_F(PipelineTest, DryRunHasNoOutputAndDropsEverythingButAcknowledges) {
  // Capturing has to start before Load, because the dry-run message is logged while the pipeline
  // loads.
  auto logs = logp::ObserveLogs(logp::Level::kInfo);
  SetPublishDisabled(true);
  bool output_loaded = false;
  auto p = Load([&](std::shared_ptr<outputs::Observer>)
                    -> platform::Result<std::pair<std::string, outputs::Group>> {
    output_loaded = true;
    return std::make_pair(std::string("x"), outputs::Group{});
  });
  EXPECT_FALSE(output_loaded);
  auto msgs = logs->Messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(),
                      "Dry run mode. All output types except the file based one are disabled."),
            msgs.end());
  Acked acked;
  ASSERT_TRUE(p->SetACKHandler(EventsHandler(&acked)).ok());
  auto c = p->Connect();
  ASSERT_TRUE(c.ok());
  // These events all have fields, so the default chain would pass them in normal mode; the drops
  // counted below come from the dry-run switch alone.
  for (int i = 0; i < 5; ++i) (*c)->Publish(Ev(i, true));
  ASSERT_TRUE(acked.WaitFor(5));
  EXPECT_EQ(acked.ids, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(PipelineMetric("events.filtered"), 5u);
  EXPECT_EQ(PipelineMetric("events.published"), 0u);
}

// Acknowledges every batch and counts the events it saw.
class CountingClient final : public outputs::Client {
 public:
  explicit CountingClient(std::string name) : name_(std::move(name)) {}
  platform::Status Close() override { return {}; }
  platform::Status Publish(outputs::Batch* b) override {
    // Counted before the ACK, because the ACK can release a test waiting in WaitFor, which then
    // reads this counter at once.
    events += static_cast<int>(b->Events().size());
    b->ACK();
    return {};
  }
  std::string String() const override { return name_; }
  std::atomic<int> events{0};

 private:
  std::string name_;
};

// A new `output` section installs the output it names in place of the running one; a bad one
// leaves the running output in place.
TEST_F(PipelineTest, ReloadOutputReplacesTheRunningOutput) {
  // The map shares ownership of the clients, so their counts stay readable after a reload has
  // replaced the group that used them.
  std::map<std::string, std::shared_ptr<CountingClient>> clients = {
      {"first", std::make_shared<CountingClient>("first")},
      {"second", std::make_shared<CountingClient>("second")}};
  // Works in two stages, as ReloadOutput expects: the namespace gives a factory, and the factory
  // gives the group. The name is copied because the factory may run after ns is gone; an unknown
  // name fails only in the second stage.
  auto make = [&](const cfg::ConfigNamespace& ns) -> OutputFactory {
    return [&, name = ns.Name()](std::shared_ptr<outputs::Observer>)
               -> platform::Result<std::pair<std::string, outputs::Group>> {
      if (!clients.contains(name)) return platform::Status::Invalid("no output " + name);
      return std::make_pair(name, outputs::Success(0, 3, {clients[name]}));
    };
  };
  // Builds the pipeline without the fixture's Load because the output name is read from the
  // telemetry registry, which Load does not set.
  metrics_ = std::make_shared<monitoring::Registry>("libtorva");
  auto state = std::make_shared<monitoring::Registry>("state");
  Monitors monitors;
  monitors.metrics = metrics_;
  monitors.telemetry = state;
  cfg::ConfigNamespace first;
  ASSERT_TRUE(first.Unpack(*cfg::NewConfigFrom("first: {}\n")).ok());
  auto loaded =
      Pipeline::Load(torva::Info{}, monitors, DirectQueue(), NewDefaultSupporter(), make(first));
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  std::unique_ptr<Pipeline> p = std::move(loaded).value();
  auto name = [&] {
    auto v =
        std::dynamic_pointer_cast<monitoring::String>(state->GetRegistry("output")->Get("name"));
    return v ? v->Get() : std::string("<none>");
  };
  EXPECT_EQ(name(), "first");
  Acked acked;
  ASSERT_TRUE(p->SetACKHandler(EventsHandler(&acked)).ok());
  auto c = p->Connect();
  ASSERT_TRUE(c.ok());
  (*c)->Publish(Ev(0, true));
  // Event 0 must be acknowledged before the reload; if it were still queued, the second output
  // might receive it and the counts below would differ.
  ASSERT_TRUE(acked.WaitFor(1));

  // Two keys are given, but the disabled one does not count, so exactly one namespace remains.
  ASSERT_TRUE(
      p->ReloadOutput(*cfg::NewConfigFrom("second: {}\nfirst: {enabled: false}\n"), make).ok());
  EXPECT_EQ(name(), "second");
  (*c)->Publish(Ev(1, true));
  ASSERT_TRUE(acked.WaitFor(2));
  EXPECT_EQ(clients["first"]->events.load(), 1);
  EXPECT_EQ(clients["second"]->events.load(), 1);

  // Two enabled keys fail while the section is unpacked, whereas "third" below unpacks well and
  // fails in the factory. Both errors must leave the second output running, as its count rising
  // from 1 to 2 shows.
  EXPECT_TRUE(p->ReloadOutput(*cfg::NewConfigFrom("a: {}\nb: {}\n"), make)
                  .message()
                  .starts_with("more than one namespace configured"));
  EXPECT_EQ(p->ReloadOutput(*cfg::NewConfigFrom("third: {}\n"), make).message(), "no output third");
  (*c)->Publish(Ev(2, true));
  ASSERT_TRUE(acked.WaitFor(3));
  EXPECT_EQ(clients["second"]->events.load(), 2);
  (void)(*c)->Close();
}

TEST_F(PipelineTest, UnknownQueueTypeFailsToLoad) {
  auto p = Pipeline::Load(torva::Info{}, Monitors{}, *cfg::NewConfigFrom("queue:\n  disk: {}\n"),
                          NewDefaultSupporter(), AckingOutput());
  EXPECT_EQ(p.status().message(), "'disk' is no valid queue type");
}

// A close signal the test can trigger: tokens from Done share the one stop source, so Fire is seen
// through tokens handed out earlier too.
class FiringCloseRef final : public publisher::CloseRef {
 public:
  std::stop_token Done() const override { return src_.get_token(); }
  platform::Status Err() const override { return {}; }
  void Fire() { src_.request_stop(); }

 private:
  std::stop_source src_;
};

// After closing, directly or through a fired close signal, events are refused and counted failed.
TEST_F(PipelineTest, ClosedClientsRefuseEvents) {
  for (bool via_close_ref : {false, true}) {
    SCOPED_TRACE(via_close_ref);
    auto p = Load();
    auto ref = std::make_shared<FiringCloseRef>();
    publisher::ClientConfig cc;
    // The signal is attached in both rounds but fired in only one, so the other round exercises
    // Close by itself.
    cc.close_ref = ref;
    auto c = p->ConnectWith(std::move(cc));
    ASSERT_TRUE(c.ok());
    (*c)->Publish(Ev(1, true));
    if (via_close_ref) {
      ref->Fire();
    } else {
      ASSERT_TRUE((*c)->Close().ok());
    }
    (*c)->Publish(Ev(2, true));
    (*c)->Publish(Ev(3, true));
    // Event 1 went in before closing and counts as published; events 2 and 3 came after it and
    // make up the 2 failures.
    EXPECT_EQ(PipelineMetric("events.failed"), 2u);
    EXPECT_EQ(PipelineMetric("events.published"), 1u);
  }
}

}  // namespace
}  // namespace torva::publisher::pipeline
