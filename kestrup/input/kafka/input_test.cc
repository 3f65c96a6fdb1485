// The "kafka" input against the local cluster (librdkafka's mock cluster on real ports): records
// arrive as events with their fields, offsets are committed only for what was acknowledged, a
// cluster that goes away and comes back, and two members of one group sharing the partitions.
#include "kestrup/input/kafka/input.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "kestrup/input/kafka/consumer.h"
#include "tools/kafka_broker/broker.h"
#include "tools/kafka_broker/testing.h"

namespace kestrup::input::kafka {
namespace {

using namespace std::chrono_literals;
using tools::kafka_broker::KafkaBroker;
namespace kt = tools::kafka_broker::testing;

// An outlet that keeps the events and acknowledges them as the pipeline does, in publish order
// through the client's callback: at once (auto_ack) or when the test says.
class AckingOutlet : public channel::Outleter {
 public:
  platform::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    done_.request_stop();
    return {};
  }
  std::stop_token Done() const override { return done_.get_token(); }
  bool OnEvent(torva::Event e) override {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    events_.push_back(std::move(e));
    if (auto_ack_) AckLocked(lock, events_.size());
    cv_.notify_all();
    return true;
  }
  // Acknowledges the events up to the `n`-th.
  void AckUpTo(size_t n) {
    std::unique_lock lock(mu_);
    AckLocked(lock, n);
  }
  void SetAutoAck(bool on) {
    std::unique_lock lock(mu_);
    auto_ack_ = on;
    if (on) AckLocked(lock, events_.size());
  }
  size_t acked() const {
    std::lock_guard lock(mu_);
    return acked_;
  }
  bool Await(size_t n, std::chrono::milliseconds timeout = 30s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }
  std::vector<torva::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::function<void(std::vector<torva::Private>)> ack;

 private:
  void AckLocked(std::unique_lock<std::mutex>& lock, size_t n) {
    std::vector<torva::Private> privates;
    for (; acked_ < n && acked_ < events_.size(); ++acked_) {
      privates.push_back(events_[acked_].private_data);
    }
    lock.unlock();
    if (!privates.empty()) ack(std::move(privates));
    lock.lock();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::stop_source done_;
  std::vector<torva::Event> events_;
  size_t acked_ = 0;
  bool auto_ack_ = false;
  bool closed_ = false;
};

class AckingConnector : public channel::Connector {
 public:
  explicit AckingConnector(std::shared_ptr<AckingOutlet> out) : out_(std::move(out)) {}
  platform::Result<std::shared_ptr<channel::Outleter>> Connect(
      const torva::cfg::Config& c) override {
    return ConnectWith(c, {});
  }
  platform::Result<std::shared_ptr<channel::Outleter>> ConnectWith(
      const torva::cfg::Config&, torva::publisher::ClientConfig client) override {
    out_->ack = client.ack_events;
    return std::shared_ptr<channel::Outleter>(out_);
  }

 private:
  std::shared_ptr<AckingOutlet> out_;
};

// One input of the test, stopped (and its group left) on destruction.
struct Member {
  std::shared_ptr<AckingOutlet> out = std::make_shared<AckingOutlet>();
  std::stop_source done;
  std::unique_ptr<input::Input> input;
  void Stop() {
    done.request_stop();
    if (input) input->Stop();
  }
  ~Member() { Stop(); }
};

std::string Text(const torva::Event& e, std::string_view key) {
  auto v = e.fields.GetValue(key);
  if (!v.ok()) return "<missing>";
  if (const std::string* s = (*v)->AsString()) return *s;
  return (*v)->String();
}

int64_t Int(const torva::Event& e, std::string_view key) {
  auto v = e.fields.GetValue(key);
  if (!v.ok()) return -1;
  if (auto i = (*v)->AsInt()) return *i;
  if (auto u = (*v)->AsUint()) return static_cast<int64_t>(*u);
  return -1;
}

// "partition/offset" of an event.
std::string Where(const torva::Event& e) {
  return std::to_string(Int(e, "kafka.partition")) + "/" + std::to_string(Int(e, "kafka.offset"));
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class KafkaInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = KafkaBroker::Start(3);
    ASSERT_TRUE(b.ok()) << b.status().message();
    broker_ = std::move(*b);
  }

  // `rebalance` is the group's rebalance time-out, and so the member's session time-out.
  std::unique_ptr<Member> Start(const std::string& topic, const std::string& keys = "",
                                const std::string& rebalance = "10s", Timing timing = Quick()) {
    auto m = std::make_unique<Member>();
    auto cfg = torva::cfg::NewConfigFrom("hosts: ['" + broker_->Bootstrap() + "']\ntopics: [" +
                                         topic + "]\ngroup_id: " + topic +
                                         "-group\nwait_close: 500ms\nconnect_backoff: 200ms\n"
                                         "rebalance.timeout: " +
                                         rebalance + "\n" + keys);
    EXPECT_TRUE(cfg.ok()) << cfg.status().message();
    Context ctx;
    ctx.done = m->done.get_token();
    auto in = NewInputWith(*cfg, std::make_shared<AckingConnector>(m->out), ctx, timing);
    EXPECT_TRUE(in.ok()) << in.status().message();
    if (in.ok()) {
      m->input = std::move(*in);
      m->input->Run();
    }
    return m;
  }

  static Timing Quick() {
    Timing t;
    t.commit_interval = 100ms;
    t.connect_timeout = 5s;
    return t;
  }

  void Produce(const std::string& topic, int32_t partition,
               const std::vector<std::string>& values) {
    std::vector<kt::Record> records;
    for (const std::string& v : values) {
      records.push_back(kt::Record{.topic = topic, .partition = partition, .value = v});
    }
    platform::Status st = kt::Produce(broker_->Bootstrap(), records);
    ASSERT_TRUE(st.ok()) << st.message();
  }

  std::unique_ptr<KafkaBroker> broker_;
};

TEST_F(KafkaInputTest, RecordsArriveWithTheirFields) {
  ASSERT_TRUE(broker_->CreateTopic("fields", 2).ok());
  ASSERT_TRUE(kt::Produce(broker_->Bootstrap(),
                          {kt::Record{.topic = "fields",
                                      .partition = 1,
                                      .key = "k1",
                                      .value = "first",
                                      .timestamp = 1'600'000'000'123,
                                      .headers = {{"a:b", "c"}, {"x", "y"}}},
                           kt::Record{.topic = "fields", .partition = 1, .value = "second"},
                           kt::Record{.topic = "fields", .partition = 0, .value = "third"}})
                  .ok());
  auto m = Start("fields");
  ASSERT_TRUE(m->out->Await(3));
  std::map<std::string, torva::Event> by_message;
  for (const torva::Event& e : m->out->Events()) by_message[Text(e, "message")] = e;
  ASSERT_EQ(by_message.size(), 3u);
  const torva::Event& first = by_message["first"];
  EXPECT_EQ(Text(first, "kafka.topic"), "fields");
  EXPECT_EQ(Int(first, "kafka.partition"), 1);
  EXPECT_EQ(Int(first, "kafka.offset"), 0);
  EXPECT_EQ(Text(first, "kafka.key"), "k1");
  EXPECT_EQ((*first.fields.GetValue("kafka.headers"))->String(), R"(["a_b: c","x: y"])");
  EXPECT_EQ(first.timestamp.UnixNanos(), 1'600'000'000'123'000'000);
  EXPECT_EQ(Int(by_message["second"], "kafka.offset"), 1);
  EXPECT_EQ(Text(by_message["second"], "kafka.key"), "");
  EXPECT_EQ(Int(by_message["third"], "kafka.partition"), 0);
  // Every event carries its record for the acknowledgement.
  for (const auto& [msg, e] : by_message) {
    EXPECT_NE(std::any_cast<EventMeta>(&e.private_data), nullptr) << msg;
  }
}

// Two events of one record are acknowledged together: the first alone does not move the
// committed offset, so a new member of the group reads the record again, and so everything after
// it that was not acknowledged.
TEST_F(KafkaInputTest, OnlyAcknowledgedRecordsAreCommitted) {
  ASSERT_TRUE(broker_->CreateTopic("acks", 1).ok());
  Produce("acks", 0,
          {R"({"m":["r0"]})", R"({"m":["r1"]})", "not json", R"({"m":["r3"]})",
           R"({"m":["r4a","r4b"]})", R"({"m":["r5"]})"});
  const std::string expand = "expand_event_list_from_field: m\n";
  {
    auto a = Start("acks", expand);
    ASSERT_TRUE(a->out->Await(6));
    std::vector<std::string> got;
    for (const auto& e : a->out->Events()) got.push_back(Text(e, "message"));
    EXPECT_EQ(got, (std::vector<std::string>{R"("r0")", R"("r1")", R"("r3")", R"("r4a")",
                                             R"("r4b")", R"("r5")"}));
    // The expanded record's events share their fields.
    EXPECT_EQ(Where(a->out->Events()[3]), "0/4");
    EXPECT_EQ(Where(a->out->Events()[4]), "0/4");
    a->out->AckUpTo(4);  // r0, r1, r3 and r4a: the record at offset 4 is half acknowledged
    std::this_thread::sleep_for(300ms);  // a periodic commit or two
  }
  auto b = Start("acks", expand);
  ASSERT_TRUE(b->out->Await(3));
  std::this_thread::sleep_for(500ms);
  std::vector<std::string> again;
  for (const auto& e : b->out->Events()) again.push_back(Text(e, "message") + "@" + Where(e));
  EXPECT_EQ(again, (std::vector<std::string>{R"("r4a"@0/4)", R"("r4b"@0/4)", R"("r5"@0/5)"}));
  // Now everything is acknowledged: a third member has nothing left to read.
  b->out->AckUpTo(3);
  std::this_thread::sleep_for(300ms);
  b->Stop();
  Produce("acks", 0, {R"({"m":["r6"]})"});
  auto c = Start("acks", expand);
  ASSERT_TRUE(c->out->Await(1));
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(c->out->Events().size(), 1u);
  EXPECT_EQ(Text(c->out->Events()[0], "message"), R"("r6")");
}

// The cluster goes away and comes back: the member reads on, and what it acknowledged meanwhile
// is committed once the brokers answer again. The client waits up to ten seconds between attempts
// to reach a broker, so the session outlives an outage of three seconds only with a longer
// time-out than the other tests use; a session that times out ends, and its records are read
// again.
TEST_F(KafkaInputTest, ReadsOnAfterTheBrokersCameBack) {
  ASSERT_TRUE(broker_->CreateTopic("outage", 3).ok());
  auto numbered = [](int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i < to; ++i) v.push_back("m" + std::to_string(i));
    return v;
  };
  for (int p = 0; p < 3; ++p) Produce("outage", p, numbered(p * 100, p * 100 + 20));
  std::set<std::string> expected;
  for (int p = 0; p < 3; ++p) {
    for (const std::string& s : numbered(p * 100, p * 100 + 20)) expected.insert(s);
  }
  auto a = Start("outage", "", "40s");
  a->out->SetAutoAck(true);
  ASSERT_TRUE(a->out->Await(60));
  ASSERT_TRUE(broker_->BrokerDown(-1).ok());
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(broker_->BrokerUp(-1).ok());
  for (int p = 0; p < 3; ++p) Produce("outage", p, numbered(p * 100 + 20, p * 100 + 40));
  for (int p = 0; p < 3; ++p) {
    for (const std::string& s : numbered(p * 100 + 20, p * 100 + 40)) expected.insert(s);
  }
  ASSERT_TRUE(a->out->Await(120, 60s)) << a->out->Events().size();
  std::this_thread::sleep_for(500ms);
  std::multiset<std::string> got;
  for (const auto& e : a->out->Events()) got.insert(Text(e, "message"));
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
  EXPECT_EQ(got.size(), expected.size()) << "records read twice";
  // The coordinator may answer later than the partitions' leaders: the commits wait for it.
  std::map<int32_t, int64_t> committed;
  EXPECT_TRUE(WaitFor([&] {
    auto c = kt::Committed(broker_->Bootstrap(), "outage-group", "outage", 3);
    if (c.ok()) committed = *c;
    return committed == std::map<int32_t, int64_t>{{0, 40}, {1, 40}, {2, 40}};
  })) << ::testing::PrintToString(committed);
}

// A second member joins while the first holds unacknowledged events: what the first had
// acknowledged is committed, so between the two every record arrives, and only records that were
// never acknowledged arrive twice. (The local cluster refuses commits once a rebalance has begun,
// where a real broker takes the commit a member makes when its partitions are revoked; here the
// periodic commits carry the acknowledged offsets.)
TEST_F(KafkaInputTest, TwoMembersShareThePartitions) {
  ASSERT_TRUE(broker_->CreateTopic("shared", 4).ok());
  int next = 0;
  std::set<std::string> all;
  auto produce_round = [&](int per_partition) {
    for (int p = 0; p < 4; ++p) {
      std::vector<std::string> values;
      for (int i = 0; i < per_partition; ++i) values.push_back("v" + std::to_string(next++));
      all.insert(values.begin(), values.end());
      Produce("shared", p, values);
    }
  };
  auto a = Start("shared");
  a->out->SetAutoAck(true);
  produce_round(25);
  ASSERT_TRUE(a->out->Await(100));
  std::this_thread::sleep_for(500ms);  // the periodic commits
  a->out->SetAutoAck(false);           // from here on `a` acknowledges nothing
  produce_round(10);
  ASSERT_TRUE(a->out->Await(140));
  std::set<std::string> unacked;
  const auto a_events = a->out->Events();
  for (size_t i = 100; i < a_events.size(); ++i) unacked.insert(Text(a_events[i], "message"));
  ASSERT_EQ(unacked.size(), 40u);

  auto b = Start("shared");
  b->out->SetAutoAck(true);
  // `b` joins: the group is balanced again and `b` reads the unacknowledged records of its
  // partitions again.
  ASSERT_TRUE(b->out->Await(1, 60s));
  produce_round(10);
  std::multiset<std::string> got;
  ASSERT_TRUE(WaitFor([&] {
    got.clear();
    for (const auto& e : a->out->Events()) got.insert(Text(e, "message"));
    for (const auto& e : b->out->Events()) got.insert(Text(e, "message"));
    return std::set<std::string>(got.begin(), got.end()) == all;
  })) << got.size()
      << " of " << all.size();
  std::set<std::string> twice;
  for (const std::string& v : got) {
    if (got.count(v) > 1) twice.insert(v);
  }
  for (const std::string& v : twice) EXPECT_TRUE(unacked.contains(v)) << v << " read twice";
  // Each member got some of the partitions.
  std::set<int64_t> pa, pb;
  for (const auto& e : a->out->Events()) pa.insert(Int(e, "kafka.partition"));
  for (const auto& e : b->out->Events()) pb.insert(Int(e, "kafka.partition"));
  EXPECT_FALSE(pb.empty());
  EXPECT_LT(pb.size(), 4u);
}

}  // namespace
}  // namespace kestrup::input::kafka
