#include "libtorva/outputs/kafka/output.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "libtorva/common/json_decoder.h"
#include "libtorva/logp/observer.h"
#include "libtorva/outputs/codec/codec.h"
#include "libtorva/outputs/kafka/client.h"
#include "libtorva/outputs/testing.h"
#include "tools/kafka_broker/broker.h"
#include "tools/kafka_broker/testing.h"

namespace torva::outputs::kafka {
namespace {

using namespace std::chrono_literals;
using common::MapStr;
using outputs::testing::CountingObserver;
using tools::kafka_broker::KafkaBroker;
namespace kt = tools::kafka_broker::testing;

torva::Info TestInfo() {
  torva::Info info;
  info.torva = "kestrup";
  info.version = "8.1.0";
  info.index_prefix = "Kestrup";
  return info;
}

publisher::Event MakeEvent(MapStr fields) {
  publisher::Event e;
  e.content.timestamp = common::Time::FromCivil(2020, 6, 1, 8, 5, 9);
  e.content.fields = std::move(fields);
  return e;
}

MapStr Doc(const std::string& json) {
  MapStr doc;
  common::JsonDecoder decoder;
  EXPECT_TRUE(decoder.DecodeObject(json, &doc).ok()) << json;
  return doc;
}

// The text of `key` in `m`, "<missing>" when absent.
std::string Text(const platform::Result<const common::Value*>& v) {
  if (!v.ok()) return "<missing>";
  return (*v)->AsString() != nullptr ? *(*v)->AsString() : (*v)->String();
}
std::string Str(const MapStr& m, std::string_view key) { return Text(m.GetValue(key)); }
std::string Cached(const publisher::Event& e, std::string_view key) {
  return Text(e.cache.GetValue(key));
}

// A batch that the client ends from its own task: the test waits for the ending.
class WaitBatch final : public Batch {
 public:
  explicit WaitBatch(std::vector<publisher::Event> events) : events_(std::move(events)) {}
  std::span<publisher::Event> Events() override { return events_; }
  void ACK() override { End("ack", {}); }
  void Drop() override { End("drop", {}); }
  void Retry() override { End("retry", {}); }
  void RetryEvents(std::vector<publisher::Event> e) override { End("retry_events", std::move(e)); }
  void Cancelled() override { End("cancelled", {}); }
  void CancelledEvents(std::vector<publisher::Event> e) override {
    End("cancelled_events", std::move(e));
  }

  // The ending ("" when none came within `timeout`); checks that there was only one.
  std::string Wait(std::chrono::milliseconds timeout = 60s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return endings_ > 0; });
    EXPECT_LE(endings_, 1);
    return outcome_;
  }
  std::vector<publisher::Event> returned() {
    std::lock_guard lock(mu_);
    return returned_;
  }

 private:
  void End(const char* how, std::vector<publisher::Event> e) {
    std::lock_guard lock(mu_);
    outcome_ = how;
    ++endings_;
    returned_ = std::move(e);
    cv_.notify_all();
  }
  std::vector<publisher::Event> events_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string outcome_;
  int endings_ = 0;
  std::vector<publisher::Event> returned_;
};

class KafkaOutputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { (void)codec::RegisterBuiltinCodecs(); }

  void StartBroker(int brokers, std::map<std::string, int> topics) {
    auto b = KafkaBroker::Start(brokers);
    ASSERT_TRUE(b.ok()) << b.status().message();
    broker_ = std::move(*b);
    for (const auto& [name, partitions] : topics) {
      ASSERT_TRUE(broker_->CreateTopic(name, partitions).ok());
    }
  }

  platform::Result<Group> Load(const std::string& yaml) {
    auto section = cfg::NewConfigFrom(yaml);
    if (!section.ok()) return section.status();
    return MakeOutput(nullptr, TestInfo(), observer_, *section);
  }

  // An output on the local cluster with `yaml` added, connected.
  std::shared_ptr<NetworkClient> Connect(const std::string& yaml) {
    auto g = Load("hosts: [\"" + broker_->Bootstrap() + "\"]\n" + yaml);
    EXPECT_TRUE(g.ok()) << g.status().message();
    if (!g.ok()) return nullptr;
    EXPECT_EQ(g->clients.size(), 1u);
    auto c = std::dynamic_pointer_cast<NetworkClient>(g->clients[0]);
    EXPECT_NE(c, nullptr);
    if (c == nullptr) return nullptr;
    EXPECT_TRUE(c->Connect().ok());
    return c;
  }

  static std::vector<publisher::Event> Numbered(int n, const std::string& host = "") {
    std::vector<publisher::Event> events;
    for (int i = 0; i < n; ++i) {
      MapStr f{{"message", "line " + std::to_string(i)}, {"n", i}};
      if (!host.empty()) {
        EXPECT_TRUE(f.Put("host.name", host).ok());
      }
      events.push_back(MakeEvent(std::move(f)));
    }
    return events;
  }

  static std::string Publish(outputs::Client& c, std::vector<publisher::Event> events) {
    WaitBatch batch(std::move(events));
    EXPECT_TRUE(c.Publish(&batch).ok());
    return batch.Wait();
  }

  // The "n" field of each record's JSON value.
  static std::multiset<int64_t> Numbers(const std::vector<kt::Record>& records) {
    std::multiset<int64_t> out;
    for (const kt::Record& r : records) {
      const MapStr doc = Doc(r.value);
      auto n = doc.GetValue("n");
      if (n.ok() && (*n)->AsInt() != nullptr) out.insert(*(*n)->AsInt());
    }
    return out;
  }

  std::unique_ptr<KafkaBroker> broker_;
  std::shared_ptr<CountingObserver> observer_ = std::make_shared<CountingObserver>();
};

// The topic comes from the selector per event and stays in the event's cache; the key from
// `key`; the value is the JSON codec's document with the event's time stamp as the record's.
// An event without a topic is dropped and the rest of the batch is still acknowledged whole.
TEST_F(KafkaOutputTest, DeliversEachEventAsARecordOfItsSelectedTopic) {
  StartBroker(3, {{"logs-prod", 3}, {"logs-dev", 2}});
  auto c = Connect("topic: 'logs-%{[fields.env]}'\nkey: '%{[host.name]}'\ncompression: LZ4\n");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->String(), "kafka(" + broker_->Bootstrap() + ")");
  std::vector<publisher::Event> events;
  for (int i = 0; i < 30; ++i) {
    events.push_back(MakeEvent(MapStr{{"n", i},
                                      {"fields", MapStr{{"env", i % 3 == 0 ? "dev" : "prod"}}},
                                      {"host", MapStr{{"name", "web-" + std::to_string(i % 2)}}}}));
  }
  events.push_back(MakeEvent(MapStr{{"n", 99}}));  // no fields.env: no topic
  auto logs = logp::ObserveLogs(logp::Level::kInfo);
  WaitBatch batch(std::move(events));
  ASSERT_TRUE(c->Publish(&batch).ok());
  ASSERT_EQ(batch.Wait(), "ack");
  EXPECT_EQ(observer_->acked, 31);
  EXPECT_EQ(observer_->dropped, 1);
  bool logged = false;
  for (const auto& e : logs->Entries()) {
    logged |= e.message == "Dropping event: no topic could be selected";
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(Cached(batch.Events()[1], "topic"), "logs-prod");
  EXPECT_NE(Cached(batch.Events()[1], "partition"), "<missing>");

  auto prod = kt::Consume(broker_->Bootstrap(), "logs-prod", 20);
  auto dev = kt::Consume(broker_->Bootstrap(), "logs-dev", 10);
  ASSERT_EQ(prod.size(), 20u);
  ASSERT_EQ(dev.size(), 10u);
  for (const kt::Record& r : dev) {
    const MapStr doc = Doc(r.value);
    const int64_t n = std::stoll(Str(doc, "n"));
    EXPECT_EQ(n % 3, 0);
    EXPECT_EQ(r.key, "web-" + std::to_string(n % 2));
    EXPECT_EQ(r.timestamp, 1590998709000);
    EXPECT_EQ(Str(doc, "@timestamp"), "2020-06-01T08:05:09.000Z");
    // The key hash: one key, one partition.
    EXPECT_EQ(r.partition, HashPartition(Fnv1a(*r.key), 2));
  }
  EXPECT_TRUE(c->Close().ok());
}

// The settings by role in the producer's configuration. Brokers before 0.10 take no record time
// stamps: the client then speaks their old protocol without asking for versions (the local
// cluster refuses those old produce requests, so this is checked here and not on the wire).
TEST(ProducerPropertiesTest, SettingsByRole) {
  auto props = [](const std::string& yaml) {
    Settings s;
    auto c = cfg::NewConfigFrom("hosts: [x]\n" + yaml);
    EXPECT_TRUE(c.ok());
    auto st = c->Unpack(&s);
    EXPECT_TRUE(st.ok()) << yaml << st.message();
    auto p = ProducerProperties(s, {"a:9092", "b:9092"});
    EXPECT_TRUE(p.ok());
    std::map<std::string, std::string> m(p->begin(), p->end());
    return m;
  };
  auto d = props("");
  EXPECT_EQ(d["bootstrap.servers"], "a:9092,b:9092");
  EXPECT_EQ(d["client.id"], "torvas");
  EXPECT_EQ(d["compression.codec"], "gzip");
  EXPECT_EQ(d["compression.level"], "4");
  EXPECT_EQ(d["batch.num.messages"], "2048");
  EXPECT_EQ(d["linger.ms"], "0");
  EXPECT_EQ(d["message.send.max.retries"], "0") << "the output retries by itself";
  EXPECT_EQ(d["api.version.request"], "true");
  EXPECT_EQ(d.count("acks"), 0u);
  auto s = props(
      "required_acks: -1\ncompression: Snappy\nbulk_max_size: 500\nbulk_flush_frequency: 2s\n"
      "max_message_bytes: 4096\nversion: '0.9'\nclient_id: me\nbroker_timeout: 3s\n");
  EXPECT_EQ(s["acks"], "-1");
  EXPECT_EQ(s["compression.codec"], "snappy");
  EXPECT_EQ(s.count("compression.level"), 0u);
  EXPECT_EQ(s["batch.num.messages"], "500");
  EXPECT_EQ(s["linger.ms"], "2000");
  EXPECT_EQ(s["message.max.bytes"], "4096");
  EXPECT_EQ(s["request.timeout.ms"], "3000");
  EXPECT_EQ(s["client.id"], "me");
  EXPECT_EQ(s["api.version.request"], "false");
  EXPECT_EQ(s["broker.version.fallback"], "0.9.0.1");
}

// How the strategies spread records over the partitions of a topic, counted on the broker.
TEST_F(KafkaOutputTest, PartitionersSpreadRecordsOverThePartitions) {
  StartBroker(2, {{"rr", 4}, {"rnd", 4}, {"byhost", 5}});
  auto rr = Connect("topic: rr\npartition.round_robin.group_events: 5\n");
  auto rnd = Connect("topic: rnd\npartition.random: {}\n");
  auto byhost = Connect("topic: byhost\npartition.hash.hash: [host.name]\n");
  ASSERT_TRUE(rr && rnd && byhost);
  for (int b = 0; b < 4; ++b) {
    ASSERT_EQ(Publish(*rr, Numbered(100)), "ack");
    ASSERT_EQ(Publish(*rnd, Numbered(100)), "ack");
    for (int h = 0; h < 4; ++h) {
      ASSERT_EQ(Publish(*byhost, Numbered(25, "host-" + std::to_string(h))), "ack");
    }
  }
  auto sizes = kt::PartitionSizes(broker_->Bootstrap(), "rr");
  ASSERT_TRUE(sizes.ok());
  EXPECT_EQ(*sizes, (std::map<int32_t, int64_t>{{0, 100}, {1, 100}, {2, 100}, {3, 100}}));
  // Groups of five consecutive events go together, and each group to the next partition.
  std::map<int64_t, std::set<int32_t>> group_partitions;
  for (const kt::Record& r : kt::Consume(broker_->Bootstrap(), "rr", 400)) {
    group_partitions[*Numbers({r}).begin() / 5].insert(r.partition);
  }
  ASSERT_EQ(group_partitions.size(), 20u);
  for (const auto& [g, ps] : group_partitions) {
    ASSERT_EQ(ps.size(), 1u) << "group " << g;
    if (g > 0) {
      EXPECT_EQ(*ps.begin(), (*group_partitions[g - 1].begin() + 1) % 4) << g;
    }
  }

  auto rnd_sizes = kt::PartitionSizes(broker_->Bootstrap(), "rnd");
  ASSERT_TRUE(rnd_sizes.ok());
  ASSERT_EQ(rnd_sizes->size(), 4u);
  for (auto [p, n] : *rnd_sizes) EXPECT_GT(n, 40) << "partition " << p << " of 400 random";

  std::map<std::string, std::set<int32_t>> host_partitions;
  for (const kt::Record& r : kt::Consume(broker_->Bootstrap(), "byhost", 400)) {
    host_partitions[Str(Doc(r.value), "host.name")].insert(r.partition);
  }
  ASSERT_EQ(host_partitions.size(), 4u);
  for (const auto& [host, ps] : host_partitions) {
    ASSERT_EQ(ps.size(), 1u) << host;
    uint32_t h = 2166136261u;
    ASSERT_TRUE(HashValue(common::Value(host), &h).ok());
    EXPECT_EQ(*ps.begin(), HashPartition(h, 5)) << host;
  }
}

// The only broker goes away while a batch is on its way and comes back: the client retries the
// records it could not deliver and the batch ends acknowledged with every record in the topic.
TEST_F(KafkaOutputTest, ABrokerRestartedMidBatchLosesNothing) {
  StartBroker(1, {{"t", 2}});
  auto c = Connect(
      "topic: t\nmax_retries: -1\nbackoff: {init: 20ms, max: 200ms}\ntimeout: 2s\n"
      "broker_timeout: 1s\nbulk_max_size: 100\n");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(Publish(*c, Numbered(10)), "ack");  // the metadata is known
  ASSERT_TRUE(broker_->SetLatency(1, 50).ok());
  std::vector<publisher::Event> events = Numbered(3000);
  WaitBatch batch(std::move(events));
  std::thread publish([&] { EXPECT_TRUE(c->Publish(&batch).ok()); });
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(broker_->BrokerDown(1).ok());
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(broker_->BrokerUp(1).ok());
  ASSERT_TRUE(broker_->SetLatency(1, 0).ok());
  publish.join();
  ASSERT_EQ(batch.Wait(), "ack");
  auto sizes = kt::PartitionSizes(broker_->Bootstrap(), "t");
  ASSERT_TRUE(sizes.ok());
  const int64_t total = (*sizes)[0] + (*sizes)[1];
  EXPECT_GE(total, 3010);
  auto got = Numbers(kt::Consume(broker_->Bootstrap(), "t", static_cast<size_t>(total)));
  for (int i = 0; i < 3000; ++i) ASSERT_GE(got.count(i), i < 10 ? 2u : 1u) << i;
  EXPECT_EQ(observer_->failed, 0);
  EXPECT_TRUE(c->Close().ok());
}

// Errors answered to produce requests, by kind: passing errors are retried by the client, too
// large records are given up with the size line, invalid ones dropped, and errors that outlast
// max_retries hand the failed events back for the pipeline to resend.
TEST_F(KafkaOutputTest, RecordErrorsAreFoldedIntoTheBatchOutcome) {
  StartBroker(1, {{"t", 1}});
  // A short linger puts each batch's records into one produce request, which an error then hits.
  auto c = Connect(
      "topic: t\nmax_retries: 2\nbackoff: {init: 10ms, max: 40ms}\nbulk_flush_frequency: 50ms\n");
  ASSERT_NE(c, nullptr);
  auto logs = logp::ObserveLogs(logp::Level::kInfo);
  constexpr int16_t kRequestTimedOut = 7, kMessageTooLarge = 10, kCorruptMessage = 2;

  broker_->PushRequestErrors(0, kRequestTimedOut, 2);  // two failures, then the third try
  ASSERT_EQ(Publish(*c, Numbered(10)), "ack");
  EXPECT_EQ(observer_->acked, 10);
  EXPECT_EQ(observer_->failed, 0);

  // Errors that outlast the client's retries (librdkafka may spend several on one attempt).
  broker_->PushRequestErrors(0, kRequestTimedOut, 30);
  WaitBatch failed(Numbered(10));
  ASSERT_TRUE(c->Publish(&failed).ok());
  ASSERT_EQ(failed.Wait(), "retry_events");
  auto back = failed.returned();
  ASSERT_EQ(back.size(), 10u);
  EXPECT_EQ(Str(back[9].content.fields, "n"), "9") << "events intact";
  EXPECT_EQ(observer_->failed, 10);
  EXPECT_EQ(observer_->acked, 10);
  // Resent as the pipeline does until the errors are used up; they keep their topic.
  EXPECT_EQ(Cached(back[0], "topic"), "t");
  std::string outcome;
  for (int i = 0; i < 30 && outcome != "ack"; ++i) {
    WaitBatch resent(std::move(back));
    ASSERT_TRUE(c->Publish(&resent).ok());
    outcome = resent.Wait();
    back = resent.returned();
  }
  ASSERT_EQ(outcome, "ack");
  EXPECT_GE(observer_->failed, 10);
  EXPECT_EQ(observer_->acked, 20);

  broker_->PushRequestErrors(0, kMessageTooLarge, 1);
  ASSERT_EQ(Publish(*c, Numbered(4)), "ack");
  broker_->PushRequestErrors(0, kCorruptMessage, 1);
  ASSERT_EQ(Publish(*c, Numbered(4)), "ack");
  EXPECT_EQ(observer_->dropped, 4) << "invalid records are dropped, too large ones not counted";
  int too_large = 0, invalid = 0;
  for (const auto& e : logs->Entries()) {
    too_large += e.message.rfind("Kafka (topic=t): dropping too large message of size ", 0) == 0;
    invalid += e.message == "Kafka (topic=t): dropping invalid message";
  }
  EXPECT_EQ(too_large, 4);
  EXPECT_EQ(invalid, 4);
  // What arrived: the first ten, the resent ten, nothing of the dropped eight.
  EXPECT_EQ(kt::Consume(broker_->Bootstrap(), "t", 21, 3s).size(), 20u);
}

// Close while records wait for a broker that is down: Publish returns, the batch ends with its
// undelivered events handed back intact, and nothing is left behind.
TEST_F(KafkaOutputTest, CloseHandsBackWhatWasNotDelivered) {
  StartBroker(1, {{"t", 1}});
  auto c = Connect("topic: t\nmax_retries: -1\nbackoff: {init: 10ms, max: 50ms}\n");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(Publish(*c, Numbered(1)), "ack");
  ASSERT_TRUE(broker_->BrokerDown(1).ok());
  WaitBatch batch(Numbered(50));
  ASSERT_TRUE(c->Publish(&batch).ok());
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(c->Close().ok());
  ASSERT_EQ(batch.Wait(5s), "retry_events");
  EXPECT_EQ(batch.returned().size(), 50u);
  // Connected again, it delivers once the broker is back.
  ASSERT_TRUE(broker_->BrokerUp(1).ok());
  ASSERT_TRUE(c->Connect().ok());
  ASSERT_EQ(Publish(*c, batch.returned()), "ack");
  EXPECT_EQ(kt::Consume(broker_->Bootstrap(), "t", 51).size(), 51u);
}

TEST_F(KafkaOutputTest, SettingsErrorsFailTheFactory) {
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"hosts: []\ntopic: t", "no hosts configured"},
      {"hosts: [a:9092]", "topic"},
      {"hosts: [a:9092]\ntopic: t\ncompression: brotli", "compression mode 'brotli' unknown"},
      {"hosts: [a:9092]\ntopic: t\ncompression_level: 10",
       "compression_level must be between 0 and 9"},
      {"hosts: [a:9092]\ntopic: t\npartition: {random: {}, hash: {}}", "Too many partitioners"},
      {"hosts: [a:9092]\ntopic: t\npartition.sticky: {}", "unknown kafka partition mode sticky"},
      {"hosts: [a:9092]\ntopic: t\nversion: '0.7'", "unknown/unsupported kafka vesion '0.7'"},
      {"hosts: [a:9092]\ntopic: t\nusername: u", "password"},
      {"hosts: [a:9092]\ntopic: t\nmax_retries: 0", "max_retries"},
  };
  for (const Case& c : cases) {
    auto g = Load(c.yaml);
    ASSERT_FALSE(g.ok()) << c.yaml;
    EXPECT_NE(g.status().message().find(c.error), std::string::npos)
        << c.yaml << " -> " << g.status().message();
  }
  for (const char* ok :
       {"compression: LZ4", "compression: snappy", "compression_level: -1000", "max_retries: -1"}) {
    auto g = Load(std::string("hosts: [a:9092]\ntopic: t\n") + ok);
    ASSERT_TRUE(g.ok()) << ok << ": " << g.status().message();
    EXPECT_EQ(g->batch_size, 2048);
    EXPECT_EQ(g->retry, std::string(ok) == "max_retries: -1" ? -1 : 0) << ok;
  }
}

}  // namespace
}  // namespace torva::outputs::kafka
