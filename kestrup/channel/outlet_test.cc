#include "kestrup/channel/outlet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kestrup/channel/outlet_factory.h"
#include "kestrup/channel/signal.h"

namespace kestrup::channel {
namespace {

namespace publisher = torva::publisher;
using torva::common::MapStr;

// A pipeline double: records the client settings and events; Publish can be held.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<publisher::ClientConfig> configs;
  std::vector<torva::Event> events;
  int closes = 0;
  int entered = 0;                       // Publish calls begun
  std::vector<std::thread::id> threads;  // of each Publish
  bool hold = false;
};

class FakeClient : public publisher::Client {
 public:
  explicit FakeClient(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  platform::Status Close() override {
    std::lock_guard lock(r_->mu);
    ++r_->closes;
    return platform::Status::OK();
  }
  void Publish(torva::Event event) override {
    std::unique_lock lock(r_->mu);
    ++r_->entered;
    r_->cv.notify_all();
    r_->cv.wait(lock, [&] { return !r_->hold; });
    r_->events.push_back(std::move(event));
    r_->threads.push_back(std::this_thread::get_id());
    r_->cv.notify_all();
  }
  void PublishAll(std::vector<torva::Event> events) override {
    for (auto& e : events) Publish(std::move(e));
  }

 private:
  std::shared_ptr<Recorder> r_;
};

class FakePipeline : public publisher::PipelineConnector {
 public:
  explicit FakePipeline(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  platform::Result<std::unique_ptr<publisher::Client>> Connect() override {
    return ConnectWith({});
  }
  platform::Result<std::unique_ptr<publisher::Client>> ConnectWith(
      publisher::ClientConfig config) override {
    std::lock_guard lock(r_->mu);
    r_->configs.push_back(std::move(config));
    return std::unique_ptr<publisher::Client>(std::make_unique<FakeClient>(r_));
  }

 private:
  std::shared_ptr<Recorder> r_;
};

class Counter : public EventCounter {
 public:
  void Add(int d) override { added += d; }
  void Done() override { ++done; }
  std::atomic<int> added{0}, done{0};
};

torva::cfg::Config Yaml(const char* text) {
  auto c = torva::cfg::NewConfigFrom(text);
  EXPECT_TRUE(c.ok()) << c.status().message();
  return *c;
}

TEST(ConnectWithTest, InputSettingsCompleteTheClientConfig) {
  struct Case {
    const char* name;
    const char* yaml;
    MapStr fields;
    MapStr meta;
  } cases[] = {
      {"no type written: no input.type", "paths: [a]", {}, {}},
      {"type copied", "type: log", {{"input", MapStr{{"type", "log"}}}}, {}},
      {"pipeline into metadata", "pipeline: p1", {}, {{"pipeline", "p1"}}},
      {"service type", "service.type: nginx", {{"service", MapStr{{"type", "nginx"}}}}, {}},
      {"module and fileset",
       "{_module_name: nginx, _fileset_name: access}",
       {{"event", MapStr{{"dataset", "nginx.access"}, {"module", "nginx"}}},
        {"fileset", MapStr{{"name", "access"}}},
        {"service", MapStr{{"type", "nginx"}}}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CompleteClientConfig(Yaml(c.yaml), {});
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->processing.fields, c.fields);
    EXPECT_EQ(got->processing.meta, c.meta);
    EXPECT_EQ(got->publish_mode, publisher::PublishMode::ModeGuaranteed);
  }

  publisher::ClientConfig caller;
  caller.publish_mode = publisher::PublishMode::DropIfFull;
  caller.processing.fields = MapStr{{"keep", 1}};
  auto got = CompleteClientConfig(
      Yaml("{type: log, fields: {app: x}, fields_under_root: true, tags: [a, b], keep_null: true, "
           "publisher_pipeline.disable_host: true}"),
      caller);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->publish_mode, publisher::PublishMode::DropIfFull);
  EXPECT_EQ(got->processing.fields, (MapStr{{"input", MapStr{{"type", "log"}}}, {"keep", 1}}));
  EXPECT_EQ(got->processing.event_metadata.fields, (MapStr{{"app", "x"}}));
  EXPECT_TRUE(got->processing.event_metadata.fields_under_root);
  EXPECT_EQ(got->processing.event_metadata.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(got->processing.keep_null);
  EXPECT_TRUE(got->processing.disable_host);

  EXPECT_FALSE(CompleteClientConfig(Yaml("tags: {a: 1}"), {}).ok());
}

// `index` sets metadata raw_index per event from the agent's name and version and the event's
// time; the event's own fields are not available to it.
TEST(OutletTest, IndexIsFormattedIntoRawIndex) {
  torva::Info info;
  info.hostname = "host1";
  info.version = "7.8.0";
  struct Case {
    std::string index;
    std::string want;  // "<error>": the event's run fails
  };
  const std::vector<Case> cases = {
      {"logs-%{[agent.name]}-%{[torva.version]}-%{+yyyy.MM.dd}", "logs-host1-7.8.0-2024.05.01"},
      {"%{[observer.name]}", "host1"},
      {"constant", "constant"},
      {"%{[message]}", "<error>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    auto got = CompleteClientConfig(Yaml(("index: '" + c.index + "'").c_str()), {}, info);
    ASSERT_TRUE(got.ok()) << got.status().message();
    ASSERT_TRUE(got->processing.processor);
    torva::Event e;
    e.timestamp = torva::common::Time::FromCivil(2024, 5, 1, 12, 0, 0);
    (void)e.fields.Put("message", "hello");
    auto r = got->processing.processor->Run(std::move(e));
    if (c.want == "<error>") {
      EXPECT_FALSE(r.error.ok());
      continue;
    }
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    ASSERT_TRUE(r.event && r.event->meta);
    EXPECT_EQ(*r.event->meta, (MapStr{{"raw_index", c.want}}));
  }
  // The configured name wins over the host name.
  info.name = "shipper";
  auto got = CompleteClientConfig(Yaml("index: '%{[agent.name]}'"), {}, info);
  ASSERT_TRUE(got.ok()) << got.status().message();
  torva::Event e;
  (void)e.fields.Put("message", "hello");
  auto r = got->processing.processor->Run(std::move(e));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(*r.event->meta, (MapStr{{"raw_index", "shipper"}}));

  EXPECT_FALSE(CompleteClientConfig(Yaml("index: '%{[agent.name'"), {}, info).ok());
}

TEST(OutletTest, CountsPublishesAndStopsAtClose) {
  auto rec = std::make_shared<Recorder>();
  auto counter = std::make_shared<Counter>();
  std::stop_source collector_done;
  OutletFactory factory(collector_done.get_token(), counter, torva::Info{});
  auto connector = factory.Create(std::make_shared<FakePipeline>(rec));
  auto out = connector->Connect(Yaml("type: log"));
  ASSERT_TRUE(out.ok()) << out.status().message();

  EXPECT_TRUE((*out)->OnEvent(torva::Event{}));
  EXPECT_TRUE((*out)->OnEvent(torva::Event{}));
  EXPECT_EQ(counter->added, 2);
  EXPECT_EQ(rec->events.size(), 2u);

  // The collector's done signal closes the outlet: nothing more reaches the pipeline.
  collector_done.request_stop();
  EXPECT_TRUE((*out)->Done().stop_requested());
  EXPECT_FALSE((*out)->OnEvent(torva::Event{}));
  EXPECT_EQ(counter->added, 2);
  EXPECT_EQ(rec->events.size(), 2u);
  EXPECT_TRUE((*out)->Close().ok());
  EXPECT_EQ(rec->closes, 1);
}

TEST(SubOutletTest, ClosingDoesNotCloseTheSharedOutlet) {
  auto rec = std::make_shared<Recorder>();
  auto shared = std::make_shared<Outlet>(nullptr, std::make_unique<FakeClient>(rec));
  auto sub = SubOutlet(shared);
  EXPECT_TRUE(sub->OnEvent(torva::Event{}));
  EXPECT_TRUE(sub->Close().ok());  // hands the accepted event on first
  EXPECT_TRUE(sub->Done().stop_requested());
  EXPECT_FALSE(sub->OnEvent(torva::Event{}));
  EXPECT_FALSE(shared->Done().stop_requested());
  EXPECT_TRUE(shared->OnEvent(torva::Event{}));
  {
    std::lock_guard lock(rec->mu);
    EXPECT_EQ(rec->events.size(), 2u);
  }

  // Closing the shared outlet makes the sub-outlet report false.
  auto sub2 = SubOutlet(shared);
  ASSERT_TRUE(shared->Close().ok());
  EXPECT_FALSE(sub2->OnEvent(torva::Event{}));
}

TEST(BufferedSubOutletTest, EventsKeepTheirOrderAndABlockedPublishDoesNotHoldTheCloser) {
  auto rec = std::make_shared<Recorder>();
  auto shared = std::make_shared<Outlet>(nullptr, std::make_unique<FakeClient>(rec));
  auto sub = BufferedSubOutlet(shared);
  for (int i = 0; i < 1000; ++i) {
    torva::Event e;
    e.fields.Set("n", i);
    ASSERT_TRUE(sub->OnEvent(std::move(e)));
  }
  ASSERT_TRUE(sub->Close().ok());
  {
    std::lock_guard lock(rec->mu);
    ASSERT_EQ(rec->events.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
      EXPECT_EQ(*rec->events[i].fields.Find("n"), torva::common::Value(i));
    }
  }

  // The pipeline is full: the publish blocks, the sender fills the buffer and then waits. A
  // deferred sender gathers events on its side before they join the buffer.
  for (bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred" : "one by one");
    size_t before;
    int entered;
    {
      std::lock_guard lock(rec->mu);
      rec->hold = true;
      before = rec->events.size();
      entered = rec->entered;
    }
    auto blocked = BufferedSubOutlet(shared);
    std::atomic<int> accepted{0};
    std::atomic<bool> last_result{true};
    std::jthread sender([&] {
      while (true) {
        bool ok =
            deferred ? blocked->OnEventDeferred(torva::Event{}) : blocked->OnEvent(torva::Event{});
        if (!ok) {
          last_result = false;
          return;
        }
        ++accepted;
      }
    });
    {
      std::unique_lock lock(rec->mu);
      ASSERT_TRUE(
          rec->cv.wait_for(lock, std::chrono::seconds(5), [&] { return rec->entered > entered; }));
    }
    // The task holds what it took; the sender runs into the full buffer behind it.
    for (int i = 0; i < 5000 && accepted <= 256; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Closing ends the waiting sender with false and returns although the publish stays blocked.
    ASSERT_TRUE(blocked->Close().ok());
    sender.join();
    EXPECT_FALSE(last_result);
    EXPECT_GT(accepted, 256);
    {
      std::lock_guard lock(rec->mu);
      rec->hold = false;
      rec->cv.notify_all();
    }
    // Every accepted event still reaches the pipeline once it has room, and no other.
    std::unique_lock lock(rec->mu);
    EXPECT_TRUE(rec->cv.wait_for(
        lock, std::chrono::seconds(5),
        [&] { return rec->events.size() == before + static_cast<size_t>(accepted.load()); }))
        << rec->events.size() - before << " of " << accepted;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock.lock();
    EXPECT_EQ(rec->events.size(), before + static_cast<size_t>(accepted.load()));
  }
}

// Sub-outlets of one forwarder share its task: many concurrent senders each keep their own order,
// every accepted event arrives once, and the forwarder's task is one thread, not one per sender.
TEST(SubOutletForwarderTest, SendersShareOneTaskAndKeepTheirOrder) {
  constexpr int kSenders = 16, kEach = 2000;
  auto rec = std::make_shared<Recorder>();
  auto shared = std::make_shared<Outlet>(nullptr, std::make_unique<FakeClient>(rec));
  auto forwarder = std::make_unique<SubOutletForwarder>(shared);
  std::vector<std::shared_ptr<Outleter>> subs;
  for (int s = 0; s < kSenders; ++s) subs.push_back(forwarder->NewSub());
  {
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < kEach; ++i) {
          torva::Event e;
          e.fields.Set("s", s);
          e.fields.Set("n", i);
          ASSERT_TRUE(subs[s]->OnEvent(std::move(e)));
        }
        ASSERT_TRUE(subs[s]->Close().ok());
      });
    }
  }
  std::lock_guard lock(rec->mu);
  ASSERT_EQ(rec->events.size(), static_cast<size_t>(kSenders * kEach));
  std::vector<int64_t> next(kSenders, 0);
  for (const torva::Event& e : rec->events) {
    const int64_t s = *e.fields.Find("s")->AsInt();
    EXPECT_EQ(*e.fields.Find("n")->AsInt(), next[s]++) << "sender " << s;
  }
  std::set<std::thread::id> tasks(rec->threads.begin(), rec->threads.end());
  EXPECT_EQ(tasks.size(), 1u);
}

// A sender in bursts: deferred events are forwarded at the burst's Flush, once a run of them has
// gathered, or when the sender closes; in every case they arrive, in order.
TEST(SubOutletForwarderTest, DeferredEventsArriveAtFlushAtARunOrAtClose) {
  auto rec = std::make_shared<Recorder>();
  auto shared = std::make_shared<Outlet>(nullptr, std::make_unique<FakeClient>(rec));
  SubOutletForwarder forwarder(shared);
  auto sub = forwarder.NewSub();
  int sent = 0;
  auto send = [&](bool deferred) {
    torva::Event e;
    e.fields.Set("n", sent++);
    return deferred ? sub->OnEventDeferred(std::move(e)) : sub->OnEvent(std::move(e));
  };
  auto arrived = [&](size_t n) {
    std::unique_lock lock(rec->mu);
    return rec->cv.wait_for(lock, std::chrono::seconds(5), [&] { return rec->events.size() >= n; });
  };
  // The task starts with the first event and then sleeps. (Whether a wake-up is held back is not
  // observable from here; what must hold is that no deferred event is left behind.)
  ASSERT_TRUE(send(false));
  ASSERT_TRUE(arrived(1));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(true));
  sub->Flush();
  ASSERT_TRUE(arrived(4));
  // A run of deferred events wakes the task without a flush.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(send(true));
  ASSERT_TRUE(arrived(128));
  sub->Flush();
  ASSERT_TRUE(arrived(204));
  // Closing forwards what is left.
  ASSERT_TRUE(send(true));
  ASSERT_TRUE(sub->Close().ok());
  ASSERT_TRUE(arrived(205));
  std::lock_guard lock(rec->mu);
  for (size_t i = 0; i < rec->events.size(); ++i) {
    EXPECT_EQ(*rec->events[i].fields.Find("n")->AsInt(), static_cast<int64_t>(i));
  }
}

TEST(SubOutletTest, CloseWhileEventWaitsForItsResultReportsTrue) {
  auto rec = std::make_shared<Recorder>();
  rec->hold = true;  // the pipeline is full: the publish blocks
  auto shared = std::make_shared<Outlet>(nullptr, std::make_unique<FakeClient>(rec));
  auto sub = SubOutlet(shared);
  std::atomic<int> result{-1};
  std::jthread sender([&] { result = sub->OnEvent(torva::Event{}) ? 1 : 0; });
  {
    // Wait until the forwarding task has taken the event and is blocked inside Publish.
    std::unique_lock lock(rec->mu);
    ASSERT_TRUE(rec->cv.wait_for(lock, std::chrono::seconds(5), [&] { return rec->entered == 1; }));
  }
  EXPECT_EQ(result, -1);
  ASSERT_TRUE(sub->Close().ok());  // does not wait for the blocked publish
  sender.join();
  EXPECT_EQ(result, 1);
  {
    std::lock_guard lock(rec->mu);
    rec->hold = false;
    rec->cv.notify_all();
  }
  std::unique_lock lock(rec->mu);
  EXPECT_TRUE(
      rec->cv.wait_for(lock, std::chrono::seconds(5), [&] { return rec->events.size() == 1; }));
}

TEST(WaitAnyTest, ReturnsTheStoppedTokenOrTimesOut) {
  std::stop_source a, b;
  EXPECT_EQ(WaitAny({a.get_token(), b.get_token()},
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(5)),
            -1);
  std::jthread t([&] { b.request_stop(); });
  EXPECT_EQ(WaitAny({a.get_token(), b.get_token()}), 1);
}

}  // namespace
}  // namespace kestrup::channel
