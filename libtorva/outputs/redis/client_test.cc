// The Redis output's clients, built by the factory from their settings, against a real
// redis-server started by the test (plain, with a password, with TLS), and against a small
// stand-in that answers like an old server, which a real one here cannot do.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "libtorva/common/redis/testing.h"
#include "libtorva/common/transport/testing.h"
#include "libtorva/logp/observer.h"
#include "libtorva/outputs/codec/codec.h"
#include "libtorva/outputs/redis/backoff_client.h"
#include "libtorva/outputs/redis/output.h"
#include "libtorva/outputs/testing.h"
#include "platform/testing/temp_dir.h"

namespace torva::outputs::redis {
namespace {

using namespace std::chrono_literals;
using common::MapStr;
using common::redis::Reply;
using common::redis::testing::RedisServer;
using nlohmann::json;
using outputs::testing::CountingObserver;
using outputs::testing::RecordingBatch;

publisher::Event MakeEvent(int n, MapStr extra = {}) {
  publisher::Event e;
  e.content.timestamp = common::Time::FromCivil(2020, 6, 1, 8, 5, 9, 0);
  e.content.fields = MapStr{{"n", n}, {"message", "line " + std::to_string(n)}};
  for (const auto& [k, v] : extra) (void)e.content.fields.Put(k, v);
  return e;
}

// Events 0 .. n-1.
std::vector<publisher::Event> MakeEvents(int n) {
  std::vector<publisher::Event> events;
  for (int i = 0; i < n; ++i) events.push_back(MakeEvent(i));
  return events;
}

// The "n" of each event the batch handed back.
std::vector<int64_t> Returned(const RecordingBatch& batch) {
  std::vector<int64_t> out;
  for (const auto& e : batch.returned_events) out.push_back(*e.content.fields.Find("n")->AsInt());
  return out;
}

// The "n" of each JSON document in `values`.
std::vector<int64_t> Numbers(const std::vector<std::string>& values) {
  std::vector<int64_t> out;
  for (const std::string& v : values) out.push_back(json::parse(v)["n"].get<int64_t>());
  return out;
}

std::vector<int64_t> Range(int from, int to) {
  std::vector<int64_t> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

class RedisOutputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { (void)codec::RegisterBuiltinCodecs(); }

  // Builds the output from `yaml` (the keys under output.redis) and returns its only client.
  std::shared_ptr<BackoffClient> Make(const std::string& yaml) {
    auto root = cfg::NewConfigFrom("output.redis:\n" + yaml);
    EXPECT_TRUE(root.ok()) << root.status().message();
    if (!root.ok()) return nullptr;
    auto section = root->Child("output.redis");
    EXPECT_TRUE(section.ok());
    torva::Info info;
    info.torva = "kestrup";
    info.version = "9.9.9";
    auto group = MakeOutput(nullptr, info, observer_, *section);
    EXPECT_TRUE(group.ok()) << group.status().message();
    if (!group.ok()) return nullptr;
    EXPECT_EQ(group->clients.size(), 1u);
    return std::dynamic_pointer_cast<BackoffClient>(group->clients.at(0));
  }
  // The keys for a client of `server` with fast back-off.
  static std::string Keys(const RedisServer& server, const std::string& more = "") {
    return "  hosts: ['" + server.address() + "']\n  backoff.init: 1ms\n  backoff.max: 1s\n" + more;
  }
  static std::vector<std::string> List(RedisServer& server, const std::string& key) {
    auto r = server.Command({"LRANGE", key, "0", "-1"});
    EXPECT_TRUE(r.ok()) << r.status().message();
    std::vector<std::string> out;
    if (r.ok()) {
      for (const Reply& e : r->elements) out.push_back(e.text);
    }
    return out;
  }
  // Calls of `command` (lower case) since the last CONFIG RESETSTAT.
  static int64_t Calls(RedisServer& server, const std::string& command) {
    auto r = server.Command({"INFO", "commandstats"});
    EXPECT_TRUE(r.ok());
    const std::string field = "cmdstat_" + command + ":calls=";
    const size_t at = r.ok() ? r->text.find(field) : std::string::npos;
    return at == std::string::npos ? 0 : std::stoll(r->text.substr(at + field.size()));
  }

  std::shared_ptr<CountingObserver> observer_ = std::make_shared<CountingObserver>();
};

class RealServerTest : public RedisOutputTest {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()) << server_.error(); }
  RedisServer server_;
};

TEST_F(RealServerTest, AConstantKeyAppendsTheWholeBatchWithOneCommand) {
  auto client = Make(Keys(server_));
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->String(), "redis(tcp://" + server_.address() + ")");
  ASSERT_TRUE(client->Connect().ok());
  ASSERT_TRUE(server_.Command({"CONFIG", "RESETSTAT"}).ok());

  RecordingBatch batch(MakeEvents(50));
  ASSERT_TRUE(client->Publish(&batch).ok());
  EXPECT_EQ(batch.outcome, "ack");
  EXPECT_EQ(Calls(server_, "rpush"), 1);
  const std::vector<std::string> values = List(server_, "kestrup");
  EXPECT_EQ(Numbers(values), Range(0, 50));
  const json first = json::parse(values.at(0));
  EXPECT_EQ(first["@timestamp"], "2020-06-01T08:05:09.000Z");
  EXPECT_EQ(first["@metadata"]["torva"], "kestrup");
  EXPECT_EQ(first["message"], "line 0");

  EXPECT_EQ(observer_->batches, 1);
  EXPECT_EQ(observer_->acked, 50);
  EXPECT_EQ(observer_->failed + observer_->dropped, 0);
  EXPECT_GT(observer_->write_bytes, static_cast<int64_t>(values.size() * values[0].size()));
  EXPECT_GT(observer_->read_bytes, 0);
}

TEST_F(RealServerTest, TheIndexNamesTheListAndTheDocumentsUnlessKeyIsSet) {
  auto client = Make(Keys(server_, "  index: Web-Logs\n"));
  ASSERT_TRUE(client->Connect().ok());
  RecordingBatch batch(MakeEvents(3));
  ASSERT_TRUE(client->Publish(&batch).ok());
  const std::vector<std::string> values = List(server_, "web-logs");
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(json::parse(values[0])["@metadata"]["torva"], "web-logs");

  auto keyed = Make(Keys(server_, "  index: Web-Logs\n  key: Other\n"));
  ASSERT_TRUE(keyed->Connect().ok());
  RecordingBatch more(MakeEvents(2));
  ASSERT_TRUE(keyed->Publish(&more).ok());
  EXPECT_EQ(List(server_, "other").size(), 2u);
  EXPECT_EQ(json::parse(List(server_, "other")[0])["@metadata"]["torva"], "web-logs");
}

TEST_F(RealServerTest, AChannelGetsOnePublishPerEvent) {
  auto client = Make(Keys(server_, "  datatype: channel\n  key: news\n"));
  ASSERT_TRUE(client->Connect().ok());

  // A subscriber on a connection of its own.
  common::redis::DialOptions o;
  o.connect_timeout = o.read_timeout = o.write_timeout = 10s;
  auto sub = common::redis::Conn::Dial(server_.address(), o);
  ASSERT_TRUE(sub.ok());
  auto confirmed = (*sub)->Do({"SUBSCRIBE", "news"});
  ASSERT_TRUE(confirmed.ok());
  ASSERT_TRUE(server_.Command({"CONFIG", "RESETSTAT"}).ok());

  RecordingBatch batch(MakeEvents(20));
  ASSERT_TRUE(client->Publish(&batch).ok());
  EXPECT_EQ(batch.outcome, "ack");
  EXPECT_EQ(Calls(server_, "publish"), 20);
  std::vector<std::string> got;
  for (int i = 0; i < 20; ++i) {
    (*sub)->Send({"PING"});  // keeps the reply count in step: each message is one more reply
    auto m = (*sub)->Receive();
    ASSERT_TRUE(m.ok()) << m.status().message();
    ASSERT_EQ(m->elements.size(), 3u) << m->DebugString();
    EXPECT_EQ(m->elements[1].text, "news");
    got.push_back(m->elements[2].text);
  }
  EXPECT_EQ(Numbers(got), Range(0, 20));
}

TEST_F(RealServerTest, KeysChosenPerEventGoOutPipelined) {
  auto client = Make(Keys(server_,
                          "  keys:\n"
                          "    - key: '%{[kind]}'\n"
                          "      mappings: {Web: frontend}\n"
                          "      when.equals.level: error\n"
                          "  key: 'all-%{[kind]}'\n"));
  ASSERT_TRUE(client->Connect().ok());
  ASSERT_TRUE(server_.Command({"CONFIG", "RESETSTAT"}).ok());
  std::vector<publisher::Event> events;
  events.push_back(MakeEvent(0, {{"kind", "Web"}, {"level", "error"}}));
  events.push_back(MakeEvent(1, {{"kind", "Web"}, {"level", "info"}}));
  events.push_back(MakeEvent(2, {{"level", "error"}}));  // no kind: no rule gives a key
  events.push_back(MakeEvent(3, {{"kind", "db"}}));
  events.push_back(MakeEvent(4, {{"kind", "DB"}, {"level", "error"}}));  // unmapped: next rule
  RecordingBatch batch(std::move(events));
  ASSERT_TRUE(client->Publish(&batch).ok());
  EXPECT_EQ(batch.outcome, "ack");
  EXPECT_EQ(Calls(server_, "rpush"), 5);
  EXPECT_EQ(Numbers(List(server_, "frontend")), std::vector<int64_t>{0});
  EXPECT_EQ(Numbers(List(server_, "all-web")), std::vector<int64_t>{1});
  EXPECT_EQ(Numbers(List(server_, "all-db")), (std::vector<int64_t>{3, 4}));
  // A key that comes out empty is still a key: the server keeps such events under "".
  EXPECT_EQ(Numbers(List(server_, "")), std::vector<int64_t>{2});
  EXPECT_EQ(observer_->acked, 5);
  EXPECT_EQ(observer_->failed + observer_->dropped, 0);
}

TEST_F(RealServerTest, EventsThatCannotBeEncodedAreGivenUpAlone) {
  auto logs = logp::ObserveLogs();
  auto client = Make(Keys(server_));
  ASSERT_TRUE(client->Connect().ok());
  std::vector<publisher::Event> events;
  events.push_back(MakeEvent(0));
  events.push_back(MakeEvent(1, {{"bad", std::numeric_limits<double>::quiet_NaN()}}));
  events.push_back(MakeEvent(2));
  RecordingBatch batch(std::move(events));
  ASSERT_TRUE(client->Publish(&batch).ok());
  EXPECT_EQ(batch.outcome, "ack");
  EXPECT_EQ(Numbers(List(server_, "kestrup")), (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(observer_->dropped, 1);
  EXPECT_EQ(observer_->acked, 2);
  bool logged = false;
  for (const std::string& m : logs->Messages()) {
    logged = logged || m.rfind("Encoding event failed with error: ", 0) == 0;
  }
  EXPECT_TRUE(logged);
}

TEST_F(RealServerTest, AnErrorReplyResendsItsEventsOnlyAndKeepsTheWaitsRising) {
  auto logs = logp::ObserveLogs();
  ASSERT_TRUE(server_.Command({"SET", "taken", "a string"}).ok());
  auto client = Make(Keys(server_, "  key: '%{[to]}'\n"));
  ASSERT_TRUE(client->Connect().ok());
  std::vector<publisher::Event> events;
  for (int i = 0; i < 6; ++i) events.push_back(MakeEvent(i, {{"to", i % 2 == 0 ? "taken" : "ok"}}));
  RecordingBatch batch(std::move(events));
  platform::Status st = client->Publish(&batch);
  EXPECT_NE(st.message().find("WRONGTYPE"), std::string::npos) << st.message();
  EXPECT_EQ(batch.outcome, "retry_events");
  EXPECT_EQ(Returned(batch), (std::vector<int64_t>{0, 2, 4}));
  EXPECT_EQ(Numbers(List(server_, "ok")), (std::vector<int64_t>{1, 3, 5}));
  EXPECT_EQ(observer_->acked, 3);
  EXPECT_EQ(observer_->failed, 3);
  EXPECT_EQ(client->reason(), Failure::kErrorReply);
  bool logged = false;
  for (const std::string& m : logs->Messages()) {
    logged = logged || m.rfind("Failed to RPUSH event to list with WRONGTYPE", 0) == 0;
  }
  EXPECT_TRUE(logged);

  // Good connects do not bring the short waits back: after the failure the next wait lies in
  // [2ms, 4ms), and it still does after two connects.
  ASSERT_TRUE(client->Connect().ok());
  ASSERT_TRUE(client->Connect().ok());
  EXPECT_GE(client->backoff().Next(), 2ms);

  // A publish that succeeds ends it.
  ASSERT_TRUE(server_.Command({"DEL", "taken"}).ok());
  RecordingBatch again(MakeEvents(4));
  ASSERT_TRUE(client->Publish(&again).ok());
  EXPECT_EQ(client->reason(), Failure::kNone);
  EXPECT_LT(client->backoff().Next(), 2ms);
}

TEST_F(RealServerTest, AServerThatGoesAwayLosesNothing) {
  auto client = Make(Keys(server_));
  ASSERT_TRUE(client->Connect().ok());
  RecordingBatch first(MakeEvents(10));
  ASSERT_TRUE(client->Publish(&first).ok());

  server_.Stop();
  RecordingBatch during(MakeEvents(10));
  EXPECT_FALSE(client->Publish(&during).ok());
  EXPECT_EQ(during.outcome, "retry_events");
  EXPECT_EQ(Returned(during), Range(0, 10));
  EXPECT_EQ(client->reason(), Failure::kOther);
  // Connects fail while it is down, each waiting longer than the last.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(client->Connect().ok());
  EXPECT_EQ(client->reason(), Failure::kOther);

  ASSERT_TRUE(server_.Start()) << server_.error();
  ASSERT_TRUE(client->Connect().ok());
  // After a connect following other failures the waits start again from the beginning.
  EXPECT_LT(client->backoff().Next(), 2ms);
  RecordingBatch resent(MakeEvents(10));
  ASSERT_TRUE(client->Publish(&resent).ok());
  EXPECT_EQ(List(server_, "kestrup").size(), 10u) << "the restarted server keeps nothing";
  EXPECT_EQ(observer_->failed, 10);
  EXPECT_EQ(observer_->acked, 20);
  EXPECT_GE(observer_->write_errors + observer_->read_errors, 1);
}

TEST_F(RealServerTest, SelectsTheConfiguredDatabase) {
  auto client = Make(Keys(server_, "  db: 3\n"));
  ASSERT_TRUE(client->Connect().ok());
  RecordingBatch batch(MakeEvents(5));
  ASSERT_TRUE(client->Publish(&batch).ok());
  EXPECT_EQ(List(server_, "kestrup").size(), 0u);
  common::redis::DialOptions o;
  o.connect_timeout = o.read_timeout = o.write_timeout = 10s;
  o.db = 3;
  auto in3 = common::redis::Conn::Dial(server_.address(), o);
  ASSERT_TRUE(in3.ok());
  EXPECT_EQ(*(*in3)->Do({"LLEN", "kestrup"}), Reply::Integer(5));

  auto out_of_range = Make(Keys(server_, "  db: 99\n"));
  EXPECT_EQ(out_of_range->Connect().message(), "ERR DB index is out of range");
}

TEST(RedisAuthTest, PasswordsFromTheSettingsOrTheURL) {
  (void)codec::RegisterBuiltinCodecs();
  RedisServer server("requirepass s3cret-pw\n");
  ASSERT_TRUE(server.Start()) << server.error();
  auto logs = logp::ObserveLogs();
  auto observer = std::make_shared<CountingObserver>();
  auto make = [&](const std::string& yaml) -> std::shared_ptr<BackoffClient> {
    auto section = cfg::NewConfigFrom(yaml + "backoff.init: 1ms\n");
    torva::Info info;
    info.torva = "kestrup";
    auto group = MakeOutput(nullptr, info, observer, *section);
    EXPECT_TRUE(group.ok()) << group.status().message();
    return std::dynamic_pointer_cast<BackoffClient>(group->clients.at(0));
  };
  const std::string port = std::to_string(server.port());

  auto none = make("hosts: ['127.0.0.1:" + port + "']\n");
  platform::Status st = none->Connect();
  EXPECT_EQ(st.message().rfind("NOAUTH", 0), 0u) << st.message();

  auto wrong = make("hosts: ['127.0.0.1:" + port + "']\npassword: not-it\n");
  st = wrong->Connect();
  EXPECT_EQ(st.message().rfind("WRONGPASS", 0), 0u) << st.message();
  EXPECT_EQ(wrong->reason(), Failure::kErrorReply);

  auto right = make("hosts: ['127.0.0.1:" + port + "']\npassword: s3cret-pw\n");
  EXPECT_TRUE(right->Connect().ok());

  // The URL's password wins over the setting; the display name shows neither.
  auto url = make("hosts: ['redis://user:s3cret%2Dpw@127.0.0.1:" + port + "']\npassword: not-it\n");
  EXPECT_EQ(url->String(), "redis(tcp://127.0.0.1:" + port + ")");
  ASSERT_TRUE(url->Connect().ok());
  RecordingBatch batch(MakeEvents(2));
  EXPECT_TRUE(url->Publish(&batch).ok());
  EXPECT_EQ(server.Command({"LLEN", "kestrup"}, "s3cret-pw")->integer, 2);

  for (const auto& e : logs->Entries()) {
    EXPECT_EQ(e.line.find("s3cret"), std::string::npos) << e.line;
    EXPECT_EQ(e.line.find("not-it"), std::string::npos) << e.line;
  }
}

TEST(RedisTLSTest, TLSFollowsTheSchemeAndTheSSLSettings) {
  (void)codec::RegisterBuiltinCodecs();
  platform::testing::TempDir certs("redis-certs");
  ASSERT_TRUE(common::transport::testing::MakeCertificates(certs.path()));
  const int tls_port = platform::testing::FreeTCPPort();
  RedisServer server("tls-port " + std::to_string(tls_port) + "\ntls-cert-file " +
                     (certs / "server.pem") + "\ntls-key-file " + (certs / "server.key") +
                     "\ntls-ca-cert-file " + (certs / "ca.pem") + "\ntls-auth-clients no\n");
  ASSERT_TRUE(server.Start()) << server.error();
  auto observer = std::make_shared<CountingObserver>();
  const std::string ssl = "ssl.certificate_authorities: ['" + (certs / "ca.pem") + "']\n";
  const std::string at = "localhost:" + std::to_string(tls_port);
  struct Case {
    std::string yaml;
    bool connects;
  } cases[] = {
      {"hosts: ['" + at + "']\n" + ssl, true},           // bare host, ssl enabled
      {"hosts: ['rediss://" + at + "']\n" + ssl, true},  // rediss with the ssl settings
      {"hosts: ['redis://" + at + "']\n" + ssl, false},  // redis:// never uses TLS
      {"hosts: ['" + at + "']\n", false},                // bare host without ssl: plain
      {"hosts: ['rediss://" + at + "']\n", false},       // default TLS: the test CA is unknown
      {"hosts: ['rediss://" + at + "']\nssl.verification_mode: none\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto section = cfg::NewConfigFrom(c.yaml + "timeout: 2s\nbackoff.init: 1ms\n");
    ASSERT_TRUE(section.ok());
    torva::Info info;
    info.torva = "kestrup";
    auto group = MakeOutput(nullptr, info, observer, *section);
    ASSERT_TRUE(group.ok()) << group.status().message();
    auto client = std::dynamic_pointer_cast<BackoffClient>(group->clients.at(0));
    platform::Status st = client->Connect();
    EXPECT_EQ(st.ok(), c.connects) << st.message();
    if (st.ok()) {
      RecordingBatch batch(MakeEvents(1));
      EXPECT_TRUE(client->Publish(&batch).ok());
    }
    (void)client->Close();
  }
  EXPECT_EQ(server.Command({"LLEN", "kestrup"})->integer, 3);
}

// Answers like a server of `version`: PING, AUTH, SELECT, INFO and RPUSH, recording every
// command it gets. One connection at a time.
class OldServer {
 public:
  explicit OldServer(std::string info) : info_(std::move(info)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { Run(); });
  }
  ~OldServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::vector<std::string>> Commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  bool Ready(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
  }
  void Run() {
    while (!stop_) {
      if (!Ready(fd_)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }
  void Serve(int c) {
    common::redis::ReplyParser parser;
    while (!stop_) {
      if (!Ready(c)) continue;
      char buf[4096];
      ssize_t n = ::read(c, buf, sizeof(buf));
      if (n <= 0) return;
      parser.Append(std::string_view(buf, static_cast<size_t>(n)));
      std::string out;
      for (;;) {
        auto next = parser.Next();
        if (!next.ok() || !next->has_value()) break;
        std::vector<std::string> args;
        for (const Reply& r : (*next)->elements) args.push_back(r.text);
        {
          std::lock_guard lock(mu_);
          commands_.push_back(args);
        }
        if (args.at(0) == "PING") {
          out += "+PONG\r\n";
        } else if (args[0] == "INFO") {
          out += "$" + std::to_string(info_.size()) + "\r\n" + info_ + "\r\n";
        } else if (args[0] == "RPUSH") {
          out += ":" + std::to_string(args.size() - 2) + "\r\n";
        } else {
          out += "+OK\r\n";
        }
      }
      if (!common::transport::testing::SendAll(c, out)) return;
    }
  }

  const std::string info_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> commands_;
};

TEST_F(RedisOutputTest, AnOldServerGetsOneRPUSHPerEvent) {
  struct Case {
    const char* info;
    size_t rpushes;   // for a batch of 50
    size_t per_push;  // values in each
  } cases[] = {
      {"# Server\r\nredis_version:2.2.12\r\narch_bits:64\r\n", 50, 1},
      {"# Server\r\nredis_version:2.3.9\r\n", 50, 1},
      {"# Server\r\nredis_version:2.4.0\r\n", 1, 50},
      {"# Server\r\nredis_version:10.0.1\r\n", 1, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    OldServer server(c.info);
    auto client = Make("  hosts: ['" + server.address() + "']\n");
    ASSERT_TRUE(client->Connect().ok());
    RecordingBatch batch(MakeEvents(50));
    ASSERT_TRUE(client->Publish(&batch).ok());
    EXPECT_EQ(batch.outcome, "ack");
    (void)client->Close();
    std::vector<std::vector<std::string>> pushes;
    for (const auto& cmd : server.Commands()) {
      if (cmd[0] == "RPUSH") pushes.push_back(cmd);
    }
    ASSERT_EQ(pushes.size(), c.rpushes);
    std::vector<std::string> values;
    for (const auto& p : pushes) {
      EXPECT_EQ(p.size(), 2 + c.per_push);
      EXPECT_EQ(p[1], "kestrup");
      values.insert(values.end(), p.begin() + 2, p.end());
    }
    EXPECT_EQ(Numbers(values), Range(0, 50));
    EXPECT_EQ(server.Commands().at(0), std::vector<std::string>{"PING"});
  }
}

TEST_F(RedisOutputTest, AServerWithoutAVersionIsRefused) {
  OldServer server("# Server\r\nuptime_in_seconds:5\r\n");
  auto client = Make("  hosts: ['" + server.address() + "']\n  backoff.init: 1ms\n");
  EXPECT_EQ(client->Connect().message(), "unable to read redis_version");
  // A key chosen per event, or a channel, never asks for the version.
  auto per_event = Make("  hosts: ['" + server.address() + "']\n  key: '%{[x]}'\n");
  EXPECT_TRUE(per_event->Connect().ok());
}

}  // namespace
}  // namespace torva::outputs::redis
