// The HTTP output on the real local collector: alone (one client and a recording batch) and behind
// the whole pipeline with its 10 workers.
#include "vornhttp/http/output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "libtorva/logp/observer.h"
#include "libtorva/publisher/pipeline/pipeline.h"
#include "libtorva/publisher/queue/memqueue/memqueue.h"
#include "platform/testing/temp_dir.h"
#include "tools/collector/collector.h"
#include "vornhttp/http/client.h"

namespace vornhttp::http {
namespace {

namespace fs = std::filesystem;

// The pipeline looks its queue type up in the process-wide registry, which the agent fills at
// start.
[[maybe_unused]] const bool kMemQueueRegistered =
    torva::publisher::queue::memqueue::Register(torva::publisher::queue::GlobalRegistry()).ok();
using std::chrono::seconds;
using tools::collector::Collector;
using tools::collector::CollectorOptions;
using tools::collector::FaultRule;
using torva::common::MapStr;
using torva::common::Value;

constexpr char kOutputAppId[] = "app-9";
constexpr char kOutputToken[] = "tok-n0t-for-logs";

// Records how the output ended it.
class RecordingBatch final : public torva::outputs::Batch {
 public:
  explicit RecordingBatch(std::vector<torva::publisher::Event> events)
      : events_(std::move(events)) {}
  std::span<torva::publisher::Event> Events() override { return events_; }
  void ACK() override { outcome = "ack"; }
  void Drop() override { outcome = "drop"; }
  void Retry() override { outcome = "retry"; }
  void RetryEvents(std::vector<torva::publisher::Event> e) override {
    outcome = "retry_events";
    returned = e.size();
  }
  void Cancelled() override { outcome = "cancelled"; }
  void CancelledEvents(std::vector<torva::publisher::Event>) override { outcome = "cancelled"; }

  std::string outcome;
  size_t returned = 0;

 private:
  std::vector<torva::publisher::Event> events_;
};

torva::publisher::Event JsonEvent(Value json) {
  torva::publisher::Event e;
  e.content.fields.Set("json", std::move(json));
  return e;
}

class CountingObserver final : public torva::outputs::NilObserver {
 public:
  void Acked(int n) override { acked += n; }
  void Failed(int n) override { failed += n; }
  void Dropped(int n) override { dropped += n; }
  void NewBatch(int n) override { batches += n > 0 ? 1 : 0; }
  std::atomic<int> acked{0}, failed{0}, dropped{0}, batches{0};
};

class HttpOutputTest : public ::testing::Test {
 protected:
  void SetUp() override { StartCollector(0); }
  void TearDown() override {
    if (collector_) collector_->Stop();
  }
  void StartCollector(uint16_t port) {
    CollectorOptions o;
    o.port = port;
    o.app_id = kOutputAppId;
    o.token = kOutputToken;
    o.output = dir_ / "events.ndjson";
    auto c = Collector::Start(o);
    ASSERT_TRUE(c.ok()) << c.status().message();
    collector_ = std::move(*c);
    port_ = collector_->port();
  }
  Settings BaseSettings() const {
    Settings s;
    s.url = "http://127.0.0.1:" + std::to_string(port_) + "/logs";
    s.app_id = kOutputAppId;
    s.token = kOutputToken;
    s.batch_size = 7;
    return s;
  }
  std::unique_ptr<Client> MakeClient(const Settings& s) {
    auto c = Client::Create(s, torva::Info{}, observer_);
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? std::move(*c) : nullptr;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "events.ndjson");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  platform::testing::TempDir dir_{"http_output_test"};
  std::unique_ptr<Collector> collector_;
  uint16_t port_ = 0;
  std::shared_ptr<CountingObserver> observer_ = std::make_shared<CountingObserver>();
};

TEST_F(HttpOutputTest, SendsJsonValuesFieldsForPlainLinesAndNullForEmptyEvents) {
  auto client = MakeClient(BaseSettings());
  std::vector<torva::publisher::Event> events;
  events.push_back(JsonEvent(MapStr{{"b", 1}, {"a", "<x>"}}));
  events.push_back(torva::publisher::Event{});  // no fields at all
  events.push_back(JsonEvent("text"));
  torva::publisher::Event plain;  // a plain text line: no "json", its fields go whole
  (void)plain.content.fields.Put("message", "plain <line>");
  (void)plain.content.fields.Put("log", MapStr{{"offset", 7}});
  events.push_back(std::move(plain));
  RecordingBatch b(std::move(events));
  ASSERT_TRUE(client->Publish(&b).ok());
  EXPECT_EQ(b.outcome, "ack");
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         R"({"a":"\u003cx\u003e","b":1})", "null", R"("text")",
                         R"({"log":{"offset":7},"message":"plain \u003cline\u003e"})"}));
  EXPECT_EQ(observer_->acked, 4);
}

TEST_F(HttpOutputTest, EmptyBatchIsAcknowledgedWithoutARequest) {
  auto client = MakeClient(BaseSettings());
  RecordingBatch b({});
  ASSERT_TRUE(client->Publish(&b).ok());
  EXPECT_EQ(b.outcome, "ack");
  EXPECT_EQ(collector_->Stats().requests, 0u);
}

TEST_F(HttpOutputTest, UnencodableValueDropsTheBatchWithoutARequest) {
  auto client = MakeClient(BaseSettings());
  std::vector<torva::publisher::Event> events;
  events.push_back(JsonEvent(MapStr{{"ok", 1}}));
  events.push_back(JsonEvent(MapStr{{"bad", std::nan("")}}));
  RecordingBatch b(std::move(events));
  platform::Status st = client->Publish(&b);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(b.outcome, "drop");
  EXPECT_EQ(observer_->failed, 2);
  EXPECT_EQ(observer_->dropped, 2);
  EXPECT_EQ(collector_->Stats().requests, 0u);
}

// Anything but 200 is a failure: the batch comes back whole for a retry, and the token appears in
// no log line.
TEST_F(HttpOutputTest, NonOkAnswersHandTheBatchBack) {
  auto logs = torva::logp::ObserveLogs(torva::logp::Level::kDebug);
  auto client = MakeClient(BaseSettings());
  for (int status : {201, 204, 500, 503}) {
    SCOPED_TRACE(status);
    FaultRule rule;
    rule.fault.status = status;
    rule.count = 1;
    collector_->SetFaults(rule);
    std::vector<torva::publisher::Event> events;
    for (int i = 0; i < 3; ++i) events.push_back(JsonEvent(i));
    RecordingBatch b(std::move(events));
    ASSERT_TRUE(client->Publish(&b).ok());
    EXPECT_EQ(b.outcome, "retry_events");
    EXPECT_EQ(b.returned, 3u);
    auto msgs = logs->Messages();
    EXPECT_NE(
        std::find(msgs.begin(), msgs.end(), "response status code: " + std::to_string(status)),
        msgs.end());
  }
  EXPECT_TRUE(Lines().empty());
  for (const auto& e : logs->Entries()) EXPECT_EQ(e.line.find(kOutputToken), std::string::npos);
}

TEST_F(HttpOutputTest, StalledCollectorIsBoundedByTheTimeout) {
  Settings s = BaseSettings();
  s.timeout = std::chrono::milliseconds(300);
  auto client = MakeClient(s);
  FaultRule rule;
  rule.fault.stall = std::chrono::milliseconds(20000);
  rule.count = 1;
  collector_->SetFaults(rule);
  RecordingBatch stalled({JsonEvent(1)});
  ASSERT_TRUE(client->Publish(&stalled).ok());
  EXPECT_EQ(stalled.outcome, "retry_events");
  RecordingBatch next({JsonEvent(2)});
  ASSERT_TRUE(client->Publish(&next).ok());
  EXPECT_EQ(next.outcome, "ack");
  EXPECT_EQ(Lines(), std::vector<std::string>{"2"});
}

TEST_F(HttpOutputTest, CloseEndsTheRetryPause) {
  Settings s = BaseSettings();
  s.retry_interval = 3600;
  auto client = MakeClient(s);
  FaultRule rule;
  rule.fault.status = 500;
  rule.count = FaultRule::kAlways;
  collector_->SetFaults(rule);
  RecordingBatch b({JsonEvent(1)});
  std::thread t([&] { EXPECT_TRUE(client->Publish(&b).ok()); });
  while (collector_->Stats().refused == 0) std::this_thread::yield();
  ASSERT_TRUE(client->Close().ok());
  t.join();  // ends only because Close cut the hour-long pause short
  EXPECT_EQ(b.outcome, "retry_events");
}

// With retry_interval 0 an unreachable collector is not hammered: the first failure comes back at
// once, the following ones after pauses that double up to kBackoffMax; once the collector is back
// the next batch goes through, and the pauses start small again.
TEST_F(HttpOutputTest, UnreachableCollectorIsRetriedAfterGrowingPauses) {
  auto client = MakeClient(BaseSettings());
  const uint16_t port = port_;
  collector_->Stop();
  collector_.reset();
  int attempts = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < seconds(3)) {
    RecordingBatch b({JsonEvent(1)});
    ASSERT_TRUE(client->Publish(&b).ok());
    EXPECT_EQ(b.outcome, "retry_events");
    ++attempts;
  }
  // The pauses before the n-th attempt are at least 0, 0.1, 0.2, 0.4, 0.8 and 1 s, so the 7th
  // attempt ends at 2.5 s at the earliest. The loop looks at the clock before an attempt's pause,
  // so an 8th attempt still starts when the 7th ended before 3 s; its pause takes it past 3.5 s,
  // and no 9th starts. At most eight attempts, then (a tight loop would make hundreds).
  EXPECT_LE(attempts, 8);
  EXPECT_GE(attempts, 2);

  StartCollector(port);
  RecordingBatch ok({JsonEvent(2)});
  ASSERT_TRUE(client->Publish(&ok).ok());
  EXPECT_EQ(ok.outcome, "ack");
  FaultRule refuse;
  refuse.fault.status = 500;
  refuse.count = 2;
  collector_->SetFaults(refuse);
  const auto again = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    RecordingBatch b({JsonEvent(3)});
    ASSERT_TRUE(client->Publish(&b).ok());
    EXPECT_EQ(b.outcome, "retry_events");
  }
  // No pause and one of 0.1 to 0.2 s; without the reset, two pauses of at least 1 s each.
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(1500));
}

TEST(HttpOutputRegistryTest, RegistersOnceAndBuildsTenLoadBalancedClients) {
  torva::outputs::Registry r;
  ASSERT_TRUE(RegisterOutput(r).ok());
  EXPECT_EQ(RegisterOutput(r).message(), "output type  'http' exists already");
  auto section =
      torva::cfg::NewConfigFrom("url: http://127.0.0.1:1/x\napp_id: a\nbatch_size: 50\n");
  auto g = r.Load(nullptr, nullptr, "http", *section, torva::Info{});
  ASSERT_TRUE(g.ok()) << g.status().message();
  EXPECT_EQ(g->clients.size(), 10u);
  EXPECT_EQ(g->batch_size, 50);
  EXPECT_EQ(g->retry, 10);
  EXPECT_EQ(g->clients[3]->String(), "http");
  auto bad = r.Load(nullptr, nullptr, "http", *torva::cfg::NewConfigFrom("url: http://x/\n"),
                    torva::Info{});
  EXPECT_FALSE(bad.ok());
}

// ---- The whole pipeline, 10 workers.

struct AckedIds {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> ids;
  bool WaitFor(size_t n, seconds limit = seconds(20)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return ids.size() >= n; });
  }
};

class HttpPipelineTest : public HttpOutputTest {
 protected:
  std::unique_ptr<torva::publisher::pipeline::Pipeline> Load(int batch_size) {
    torva::outputs::Registry* reg = &registry_;
    if (registry_.Find(kOutputType) == nullptr) {
      EXPECT_TRUE(RegisterOutput(registry_).ok());
    }
    Settings s = BaseSettings();
    std::string yaml = "http:\n  url: " + s.url + "\n  app_id: " + kOutputAppId +
                       "\n  token: " + kOutputToken +
                       "\n  batch_size: " + std::to_string(batch_size) + "\n";
    torva::cfg::ConfigNamespace ns;
    EXPECT_TRUE(ns.Unpack(*torva::cfg::NewConfigFrom(yaml)).ok());
    auto queue = torva::cfg::NewConfigFrom("queue:\n  mem:\n    flush.min_events: 0\n");
    auto p = torva::publisher::pipeline::Pipeline::Load(
        torva::Info{}, torva::publisher::pipeline::Monitors{}, *queue,
        torva::publisher::pipeline::NewDefaultSupporter(),
        torva::publisher::pipeline::OutputFromNamespace(ns, torva::Info{}, *reg));
    EXPECT_TRUE(p.ok()) << p.status().message();
    if (!p.ok()) return nullptr;
    torva::publisher::PipelineACKHandler h;
    h.ack_events = [this](std::vector<torva::Private> v) {
      std::lock_guard lock(acked_.mu);
      for (auto& x : v) acked_.ids.push_back(std::any_cast<int>(x));
      acked_.cv.notify_all();
    };
    EXPECT_TRUE((*p)->SetACKHandler(h).ok());
    return std::move(p).value();
  }
  void PublishNumbered(torva::publisher::Client& c, int n) {
    for (int i = 0; i < n; ++i) {
      torva::Event e;
      e.fields.Set("json", MapStr{{"seq", i}});
      e.private_data = i;
      c.Publish(std::move(e));
    }
  }
  std::vector<int> Range(int n) {
    std::vector<int> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
    return v;
  }
  // The set of seq values the collector received; fails on a line it did not expect.
  std::set<int> Received() {
    std::set<int> seqs;
    for (const std::string& line : Lines()) {
      auto pos = line.find("\"seq\":");
      EXPECT_NE(pos, std::string::npos) << line;
      if (pos != std::string::npos) seqs.insert(std::stoi(line.substr(pos + 6)));
    }
    return seqs;
  }
  torva::publisher::ClientConfig Guaranteed() {
    torva::publisher::ClientConfig cc;
    cc.publish_mode = torva::publisher::PublishMode::ModeGuaranteed;
    return cc;
  }

  torva::outputs::Registry registry_;
  AckedIds acked_;
};

// Ten workers deliver batches out of order, yet acknowledgements arrive in publish order; failed
// batches are retried until every one is in.
TEST_F(HttpPipelineTest, AcknowledgesInOrderThroughFailures) {
  struct Case {
    const char* name;
    int fault_status;  // 0: none
    int fault_count;
  };
  const Case cases[] = {{"clean", 0, 0}, {"201", 201, 5}, {"204", 204, 5}, {"500", 500, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    collector_->Stop();
    fs::remove(dir_ / "events.ndjson");
    StartCollector(0);
    acked_.ids.clear();
    if (c.fault_status != 0) {
      FaultRule rule;
      rule.fault.status = c.fault_status;
      rule.count = c.fault_count;
      collector_->SetFaults(rule);
    }
    auto p = Load(7);
    ASSERT_NE(p, nullptr);
    auto client = p->ConnectWith(Guaranteed());
    ASSERT_TRUE(client.ok());
    PublishNumbered(**client, 300);
    ASSERT_TRUE(acked_.WaitFor(300));
    {
      std::lock_guard lock(acked_.mu);
      EXPECT_EQ(acked_.ids, Range(300));
    }
    std::set<int> got = Received();
    EXPECT_EQ(got.size(), 300u);
    EXPECT_EQ(collector_->Stats().refused, static_cast<uint64_t>(c.fault_count));
    (void)(*client)->Close();
  }
}

TEST_F(HttpPipelineTest, CollectorDownAndBackReceivesEveryBatch) {
  const uint16_t port = port_;
  collector_->Stop();
  collector_.reset();
  auto p = Load(5);
  ASSERT_NE(p, nullptr);
  auto client = p->ConnectWith(Guaranteed());
  ASSERT_TRUE(client.ok());
  PublishNumbered(**client, 100);
  // Nothing can be acknowledged while the collector is down.
  EXPECT_FALSE(acked_.WaitFor(1, seconds(1)));
  StartCollector(port);
  ASSERT_TRUE(acked_.WaitFor(100));
  {
    std::lock_guard lock(acked_.mu);
    EXPECT_EQ(acked_.ids, Range(100));
  }
  const std::vector<int> all = Range(100);
  EXPECT_EQ(Received(), std::set<int>(all.begin(), all.end()));
  (void)(*client)->Close();
}

}  // namespace
}  // namespace vornhttp::http
