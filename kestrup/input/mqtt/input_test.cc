// The "mqtt" input against real mosquitto brokers started by the test, and against a stand-in
// broker that speaks a few packets by hand where a real one cannot be made to (a repeated
// message, a subscription left unanswered).
#include "kestrup/input/mqtt/input.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "kestrup/input/mqtt/testing.h"
#include "kestrup/inputsource/testing.h"
#include "libtorva/common/transport/socket.h"
#include "libtorva/common/transport/testing.h"
#include "libtorva/logp/observer.h"

namespace kestrup::input::mqtt {
namespace {

using namespace std::chrono_literals;
using inputsource::testing::EventRecorder;
using inputsource::testing::RecordingConnector;
using inputsource::testing::Text;
using testing::MosquittoBroker;
using testing::Publish;
namespace transport = torva::common::transport;

// Reads a boolean or integer field. A missing key, or a value of another kind, gives T{}, that is
// false or 0. Integers are looked up as unsigned first and then as signed, so callers need not
// know how the event stored them.
template <typename T>
T Field(const torva::Event& e, std::string_view key) {
  auto v = e.fields.GetValue(key);
  if (!v.ok()) return T{};
  if constexpr (std::is_same_v<T, bool>) {
    return (*v)->AsBool() != nullptr && *(*v)->AsBool();
  } else {
    if (auto u = (*v)->AsUint()) return static_cast<T>(*u);
    if (auto i = (*v)->AsInt()) return static_cast<T>(*i);
    return T{};
  }
}

// Short waits: a lost broker is retried within a second.
Timing Quick() {
  // subscribe_timeout keeps its default of 35 seconds; a test that needs an unanswered
  // subscription to be retried has to shorten it itself.
  Timing t;
  t.client.connect_retry_interval = 200ms;
  t.client.max_reconnect_interval = 1s;
  t.client.connect_timeout = 5s;
  return t;
}

// Each test gets a fresh recorder. Make connects every input it builds to that recorder, so a test
// with two inputs sees the events of both in one list.
class MQTTInputTest : public ::testing::Test {
 protected:
  // Builds an input from YAML and returns a failure to the caller instead of asserting, because
  // the tests of refused settings need its status. On success it also checks that the context's
  // dynamic fields reached the pipeline client.
  platform::Result<std::unique_ptr<input::Input>> Make(const std::string& yaml,
                                                       const Timing& timing = Quick()) {
    auto cfg = torva::cfg::NewConfigFrom(yaml);
    EXPECT_TRUE(cfg.ok()) << cfg.status().message();
    Context ctx;
    ctx.dynamic_fields = std::make_shared<torva::publisher::DynamicFields>();
    auto connector = std::make_shared<RecordingConnector>(rec_);
    auto in = NewInputWith(*cfg, connector, ctx, timing);
    if (in.ok()) {
      EXPECT_EQ(connector->last_client.processing.dynamic_fields, ctx.dynamic_fields);
    }
    return in;
  }
  // Publishes until an event with `payload` arrives (the subscription is made some time after the
  // input starts); false after fifteen seconds.
  bool PublishUntilReceived(int port, const std::string& topic, const std::string& payload,
                            int qos = 0) {
    // 150 rounds of ten 10 ms polls make the fifteen seconds. The result of Publish is ignored, as
    // a failed attempt is simply followed by the next. Several copies may be sent before the first
    // is seen, so callers must not count on exactly one event.
    for (int i = 0; i < 150; ++i) {
      Publish(port, topic, payload, qos);
      for (int j = 0; j < 10; ++j) {
        for (const auto& e : rec_->Events()) {
          if (Text(e, "message") == payload) return true;
        }
        std::this_thread::sleep_for(10ms);
      }
    }
    return false;
  }

  std::shared_ptr<EventRecorder> rec_ = std::make_shared<EventRecorder>();
};

TEST_F(MQTTInputTest, DefaultsSubscribeToEveryTopicAsKestrup) {
  // The lines checked below are debug lines, so the observer has to take that level for all
  // loggers.
  auto logs = torva::logp::ObserveLogs(torva::logp::Level::kDebug, {"*"});
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.error();
  auto in = Make("type: mqtt\nhosts: ['" + broker.url() + "']\n");
  ASSERT_TRUE(in.ok()) << in.status().message();
  (*in)->Run();
  (*in)->Run();  // connects once
  ASSERT_TRUE(PublishUntilReceived(broker.port(), "a/b/c", "hello"));
  // Repeated publishes carry the same topic and payload, so any recorded event would do here.
  const torva::Event e = rec_->Events().back();
  EXPECT_EQ(Text(e, "mqtt.topic"), "a/b/c");
  EXPECT_EQ(Field<int>(e, "mqtt.qos"), 0);
  EXPECT_FALSE(Field<bool>(e, "mqtt.retained"));
  EXPECT_FALSE(Field<bool>(e, "mqtt.duplicate"));
  EXPECT_FALSE(e.private_data.has_value());
  // The limit is 10 s in nanoseconds; it shows that the timestamp is the time of receipt, with
  // room for a slow machine.
  EXPECT_LE(torva::common::Time::Now().UnixNanos() - e.timestamp.UnixNanos(), 10'000'000'000);
  // The broker saw one clean session of "kestrup" with a keep-alive of 30 seconds.
  const std::string log = broker.Log();
  EXPECT_NE(log.find(" as kestrup (p2, c1, k30)"), std::string::npos) << log;
  EXPECT_NE(log.find("kestrup 0 #"), std::string::npos) << "subscribed to # at QoS 0: " << log;

  std::vector<std::string> input_logs;
  for (const auto& r : logs->Entries()) {
    if (r.logger == "mqtt input") input_logs.push_back(r.message);
  }
  // The order of the first two lines is fixed: the connection is only started after the first is
  // logged, and subscribing follows a connection. Had the second Run connected again, its line
  // could show up here.
  ASSERT_GE(input_logs.size(), 3u);
  EXPECT_EQ(input_logs[0], "Run the input once.");
  EXPECT_EQ(input_logs[1], "Try subscribe to topics: #");
  // The size is that of "hello", and the ID is 0 because a QoS 0 message carries no packet
  // identifier.
  EXPECT_NE(std::find(input_logs.begin(), input_logs.end(),
                      "Received message on topic 'a/b/c', messageID: 0, size: 5"),
            input_logs.end());
  bool library_lines = false;
  for (const auto& r : logs->Entries()) library_lines |= r.logger == "libmqtt";
  EXPECT_TRUE(library_lines) << "the library's own lines go to libmqtt";

  (*in)->Wait();
  // Wait returns only after the disconnection task has closed the outlet, so no polling is needed.
  EXPECT_TRUE(rec_->closed());
  std::vector<std::string> last;
  for (const auto& r : logs->Entries()) {
    if (r.logger == "mqtt input") last.push_back(r.message);
  }
  // Wait calls Stop itself, which is why both lines appear though the test never calls Stop.
  EXPECT_NE(std::find(last.begin(), last.end(), "Wait for the input to finish processing."),
            last.end());
  EXPECT_NE(std::find(last.begin(), last.end(), "Stop the input."), last.end());
}

TEST_F(MQTTInputTest, TopicsQoSAndRetainedMessages) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.error();
  // Published before the input exists, so it can only arrive as the broker's retained copy, with
  // the retained flag set.
  ASSERT_TRUE(Publish(broker.port(), "sensors/kept", "retained payload", 1, /*retain=*/true));
  auto in = Make("hosts: ['" + broker.url() + "']\ntopics: ['sensors/+', 'alarms/#']\nqos: 1\n");
  ASSERT_TRUE(in.ok()) << in.status().message();
  (*in)->Run();
  // Sent at QoS 2 to a subscription at QoS 1. The broker delivers at the lower of the two, which
  // is the 1 expected below.
  ASSERT_TRUE(PublishUntilReceived(broker.port(), "alarms/fire/1", "qos two", 2));
  ASSERT_TRUE(Publish(broker.port(), "other/topic", "not subscribed", 1));
  ASSERT_TRUE(Publish(broker.port(), "sensors/t1", "qos zero", 0));
  // The three expected payloads are the retained one, "qos two" and "qos zero". The sleep after
  // this gives the message on the unsubscribed topic time to show up if it were delivered by
  // mistake.
  ASSERT_TRUE(rec_->Await(3));
  std::this_thread::sleep_for(200ms);
  // Keyed by payload because the order of arrival is not fixed and "qos two" may have been
  // published more than once.
  std::map<std::string, torva::Event> by_payload;
  for (auto& e : rec_->Events()) by_payload[Text(e, "message")] = e;
  EXPECT_FALSE(by_payload.contains("not subscribed"));

  ASSERT_TRUE(by_payload.contains("retained payload"));
  const torva::Event& kept = by_payload["retained payload"];
  EXPECT_TRUE(Field<bool>(kept, "mqtt.retained"));
  EXPECT_EQ(Field<int>(kept, "mqtt.qos"), 1);
  EXPECT_EQ(Text(kept, "mqtt.topic"), "sensors/kept");
  // Delivery at QoS 1 needs a packet identifier, which is never 0; the QoS 0 message below has
  // none and reads as 0.
  EXPECT_GT(Field<int>(kept, "mqtt.message_id"), 0);

  const torva::Event& two = by_payload["qos two"];
  EXPECT_EQ(Field<int>(two, "mqtt.qos"), 1) << "delivered at the subscription's QoS";
  EXPECT_FALSE(Field<bool>(two, "mqtt.retained"));
  EXPECT_EQ(Field<int>(by_payload["qos zero"], "mqtt.qos"), 0);
  EXPECT_EQ(Field<int>(by_payload["qos zero"], "mqtt.message_id"), 0);
  (*in)->Stop();
}

TEST_F(MQTTInputTest, ResubscribesAfterTheBrokerRestarts) {
  auto logs = torva::logp::ObserveLogs(torva::logp::Level::kDebug, {"*"});
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.error();
  auto in = Make("hosts: ['" + broker.url() + "']\ntopics: [t]\nqos: 1\n");
  ASSERT_TRUE(in.ok());
  (*in)->Run();
  ASSERT_TRUE(PublishUntilReceived(broker.port(), "t", "before"));
  broker.Stop();
  std::this_thread::sleep_for(1500ms);  // a few failed reconnects
  ASSERT_TRUE(broker.Start()) << broker.error();
  // Clean sessions: only a new subscription brings messages again.
  ASSERT_TRUE(PublishUntilReceived(broker.port(), "t", "after", 1));
  int tries = 0;
  for (const auto& r : logs->Entries()) tries += r.message == "Try subscribe to topics: t";
  // One attempt for each successful connection: the first, and the one after the restart. Failed
  // reconnects in between must not log an attempt.
  EXPECT_EQ(tries, 2);
  (*in)->Stop();
}

TEST_F(MQTTInputTest, UnreachableBrokersAreRetriedAndTheNextOneServes) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.error();
  // Nothing is expected to listen on port 1, so the first address is refused and the client has to
  // move on to the second.
  auto in = Make("hosts: ['tcp://127.0.0.1:1', '" + broker.url() + "']\n");
  ASSERT_TRUE(in.ok());
  (*in)->Run();
  EXPECT_TRUE(PublishUntilReceived(broker.port(), "x", "second broker"));
  (*in)->Stop();

  // No broker at all: the input keeps trying, and stops at once when asked.
  auto logs = torva::logp::ObserveLogs(torva::logp::Level::kError);
  // With a single dead address the client stays in its retry loop, the state from which stopping
  // is tested.
  auto none = Make("hosts: ['tcp://127.0.0.1:1']\n");
  ASSERT_TRUE(none.ok());
  (*none)->Run();
  EXPECT_TRUE(logs->WaitFor(
      [](const auto& e) {
        return e.logger == "libmqtt" &&
               e.message == "connecting to tcp://127.0.0.1:1 failed: Connection refused";
      },
      5s));
  // Wait runs on another thread so that its duration can be bounded: stopping must cut the retries
  // short and finish within ten seconds.
  auto waited = std::async(std::launch::async, [&] { (*none)->Wait(); });
  EXPECT_EQ(waited.wait_for(10s), std::future_status::ready);
}

TEST_F(MQTTInputTest, CredentialsAreSentAndTheSecretNeverLogged) {
  auto logs = torva::logp::ObserveLogs(torva::logp::Level::kDebug, {"*"});
  platform::testing::TempDir dir("mqtt_pw");
  const std::string pwfile = dir / "passwords";
  // Creates the password file (-c) with the password taken from the command line (-b). The tool
  // has to be installed along with the broker.
  ASSERT_EQ(
      std::system(("mosquitto_passwd -c -b " + pwfile + " agent s3cr3t-Pw >/dev/null").c_str()), 0);
  // The second argument replaces the helper's "allow_anonymous true" line, so clients without
  // credentials are refused.
  MosquittoBroker broker("", "allow_anonymous false\npassword_file " + pwfile + "\n");
  ASSERT_TRUE(broker.Start()) << broker.error();
  auto in = Make("hosts: ['" + broker.url() + "']\nusername: agent\npassword: s3cr3t-Pw\n");
  ASSERT_TRUE(in.ok());
  (*in)->Run();
  // The test's publisher has no credentials: the broker refuses it, so only the agent's
  // subscription shows that it got in.
  EXPECT_TRUE(
      logs->WaitFor([](const auto& e) { return e.message == "Try subscribe to topics: #"; }, 10s));
  (*in)->Stop();

  // The same user with another password: this one must be refused, which also shows that the
  // broker really checked the first.
  auto wrong = Make("hosts: ['" + broker.url() + "']\nusername: agent\npassword: guessed-Pw\n");
  ASSERT_TRUE(wrong.ok());
  (*wrong)->Run();
  EXPECT_TRUE(logs->WaitFor(
      [&](const auto& e) {
        return e.message.rfind("connection to " + broker.url() + " refused: ", 0) == 0;
      },
      10s));
  (*wrong)->Stop();
  (*wrong)->Wait();
  // Searched after Wait, when the second input has finished. The whole formatted line is examined,
  // not just the message, so a password placed in a structured field would be found too.
  for (const auto& e : logs->Entries()) {
    EXPECT_EQ(e.line.find("s3cr3t"), std::string::npos) << e.line;
    EXPECT_EQ(e.line.find("guessed-Pw"), std::string::npos) << e.line;
  }
}

TEST_F(MQTTInputTest, TLSWithTheSharedSettings) {
  platform::testing::TempDir certs("mqtt_tls");
  ASSERT_TRUE(transport::testing::MakeCertificates(certs.path()));
  // The first argument adds the TLS listener; the plain one on port() stays open beside it.
  MosquittoBroker broker("cafile " + certs / "ca.pem" + "\ncertfile " + certs / "server.pem" +
                         "\nkeyfile " + certs / "server.key" + "\n");
  ASSERT_TRUE(broker.Start()) << broker.error();
  // Trusted, and the certificate names the host.
  auto in = Make("hosts: ['ssl://localhost:" + std::to_string(broker.tls_port()) +
                 "']\nssl.certificate_authorities: ['" + certs / "ca.pem" + "']\n");
  ASSERT_TRUE(in.ok()) << in.status().message();
  (*in)->Run();
  // The publisher uses the plain port while the input is on the TLS port. Both listeners belong to
  // one broker, so the message crosses from one to the other.
  EXPECT_TRUE(PublishUntilReceived(broker.port(), "secure", "over tls")) << broker.Log();
  (*in)->Stop();

  // `ssl` alone makes a tcp:// broker use TLS too; a stranger's authority is not trusted.
  auto logs = torva::logp::ObserveLogs(torva::logp::Level::kError);
  // A plain scheme aimed at the TLS port: only a client that starts a TLS handshake gets as far as
  // judging the certificate.
  const std::string tls_as_tcp = "tcp://127.0.0.1:" + std::to_string(broker.tls_port());
  auto untrusted = Make("hosts: ['" + tls_as_tcp + "']\nssl.certificate_authorities: ['" +
                        certs / "other-ca.pem" + "']\n");
  ASSERT_TRUE(untrusted.ok());
  (*untrusted)->Run();
  EXPECT_TRUE(logs->WaitFor(
      [&](const auto& e) {
        // Only the start of the message is compared, as the cause that follows it is not fixed
        // here.
        return e.logger == "libmqtt" && e.message.rfind("connecting to " + tls_as_tcp, 0) == 0;
      },
      10s));
  (*untrusted)->Stop();
}

TEST_F(MQTTInputTest, SettingsThatRefuseTheInput) {
  // 23 characters is the longest client ID accepted; the case below that appends "x" has 24 and is
  // refused.
  const std::string id23(23, 'c');
  auto ok = Make("hosts: [tcp://localhost:1883]\nclient_id: " + id23 + "\n");
  EXPECT_TRUE(ok.ok()) << ok.status().message();
  struct Case {
    std::string yaml, error;
  } cases[] = {
      {"type: mqtt", "reading mqtt input config: missing required field accessing 'hosts'"},
      {"hosts: [tcp://h:1]\ntopics: []",
       "reading mqtt input config: empty array accessing 'topics'"},
      {"hosts: [tcp://h:1]\nqos: 3",
       "reading mqtt input config: requires value > 2 accessing 'qos'"},
      {"hosts: [tcp://h:1]\nclient_id: " + id23 + "x",
       "reading mqtt input config: ClientID must be between 1 and 23 characters long"},
      {"hosts: [tcp://h:1]\nclient_id: ''",
       "reading mqtt input config: ClientID must be between 1 and 23 characters long"},
      {"hosts: ['ws://h:1']", "invalid broker URL \"ws://h:1\": unsupported scheme \"ws\""},
      {"hosts: ['tcp://h:99999']", "invalid broker URL \"tcp://h:99999\": invalid port \"99999\""},
      {"hosts: [tcp://h:1]\nssl.certificate_authorities: [/nonexistent/ca.pem]",
       "TLS: cannot open certificate authority /nonexistent/ca.pem"},
  };
  for (const Case& c : cases) {
    auto in = Make(c.yaml);
    ASSERT_FALSE(in.ok()) << c.yaml;
    // Compares the beginning only, so a message may go on after the expected text.
    EXPECT_EQ(in.status().message().rfind(c.error, 0), 0u) << in.status().message();
  }
}

// The table covers the default ports (1883 plain, 8883 TLS), a scheme in capitals, a single
// trailing slash and an IPv6 host, which loses its brackets in the result.
TEST(BrokerURLTest, SchemesHostsAndPorts) {
  struct Case {
    std::string url, host;
    int port;
    bool tls;
  } cases[] = {
      {"tcp://broker:1884", "broker", 1884, false},
      {"mqtt://broker", "broker", 1883, false},
      {"ssl://broker", "broker", 8883, true},
      {"TLS://broker:9000/", "broker", 9000, true},
      {"mqtts://[::1]:8884", "::1", 8884, true},
      {"broker:1885", "broker", 1885, false},
      {"broker", "broker", 1883, false},
  };
  for (const Case& c : cases) {
    auto b = ParseBroker(c.url);
    ASSERT_TRUE(b.ok()) << c.url << ": " << b.status().message();
    EXPECT_EQ(b->host, c.host) << c.url;
    EXPECT_EQ(b->port, c.port) << c.url;
    EXPECT_EQ(b->tls, c.tls) << c.url;
  }
  // In turn: no host, no host but a port, a port that is not a number, a path beyond a bare slash,
  // and an unsupported scheme.
  for (std::string bad : {"tcp://", "tcp://:1883", "tcp://h:x", "tcp://h/path", "ftp://h"}) {
    EXPECT_FALSE(ParseBroker(bad).ok()) << bad;
  }
}

// A stand-in broker for one client: it answers CONNECT, leaves the first `ignored` SUBSCRIBE
// packets unanswered, acknowledges the next one and then sends `publish` (a whole packet).
class StandInBroker {
 public:
  StandInBroker(int ignored, std::string publish)
      : ignored_(ignored), publish_(std::move(publish)) {
    // Port 0 lets the system choose a free port, which is then read back for url().
    auto s = transport::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(s.ok());
    listener_ = std::move(*s);
    port_ = transport::LocalPort(listener_);
    // Started last, because Serve uses the listener that the lines above set up.
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  int subscribes() const { return subscribes_.load(); }

 private:
  // One packet: its first byte and its body; false when the connection ended.
  static bool ReadPacket(int fd, uint8_t* type, std::string* body) {
    uint8_t b;
    if (::recv(fd, &b, 1, MSG_WAITALL) != 1) return false;
    *type = b;
    // The remaining length of an MQTT packet: seven bits per byte, lowest group first, the top bit
    // meaning that another byte follows. The byte 0x0c alone is 12; 0x80 0x01 is 0 + (1 << 7) =
    // 128. The loop takes at most four bytes, with shifts 0, 7, 14 and 21.
    size_t len = 0;
    for (int shift = 0; shift < 28; shift += 7) {
      if (::recv(fd, &b, 1, MSG_WAITALL) != 1) return false;
      len |= static_cast<size_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    body->assign(len, '\0');
    // Packets such as PINGREQ have no body, so nothing more is read for them.
    return len == 0 || ::recv(fd, body->data(), len, MSG_WAITALL) == static_cast<ssize_t>(len);
  }
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // The pause keeps a failing accept from spinning, and the loop condition then looks at the
        // stop request again.
        std::this_thread::sleep_for(5ms);
        continue;
      }
      transport::Socket conn(fd);
      // A read gives up after 200 ms, so the thread can notice a stop request while the client is
      // silent.
      timeval tv{0, 200'000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      uint8_t type;
      std::string body;
      while (!stop.stop_requested()) {
        if (!ReadPacket(fd, &type, &body)) {
          // The receive timeout ended the read; go round again, which checks for a stop.
          if (errno == EAGAIN) continue;
          break;
        }
        // The packet type is in the upper four bits of the first byte. The counter in the second
        // branch is only raised for a SUBSCRIBE, and ignored ones count too: with ignored_ at 1,
        // the first gives 1 > 1 and stays unanswered, the second gives 2 > 1 and is acknowledged.
        if ((type >> 4) == 1) {  // CONNECT: accepted
          (void)::send(fd, "\x20\x02\x00\x00", 4, MSG_NOSIGNAL);
        } else if ((type >> 4) == 8 && ++subscribes_ > ignored_) {  // SUBSCRIBE
          // SUBACK with three bytes to follow: the packet identifier, copied from the first two
          // bytes of the request so the client can match it, and one granted QoS of 1. One return
          // code fits a subscription to a single topic, which is what the tests use.
          const std::string suback = std::string("\x90\x03", 2) + body.substr(0, 2) + '\x01';
          (void)::send(fd, suback.data(), suback.size(), MSG_NOSIGNAL);
          (void)::send(fd, publish_.data(), publish_.size(), MSG_NOSIGNAL);
        }
      }
    }
  }

  const int ignored_;
  const std::string publish_;
  // Atomic because the serving thread raises it while the test reads it.
  std::atomic<int> subscribes_{0};
  transport::Socket listener_;
  int port_ = 0;
  // Destroyed first, being declared last: the jthread requests a stop and joins before the
  // listener is closed.
  std::jthread thread_;
};

// A PUBLISH at QoS 1 of "payload" on topic "t" with packet id 7, marked as sent again.
const std::string kDuplicatePublish("\x3a\x0c\x00\x01t\x00\x07payload", 14);

TEST_F(MQTTInputTest, RepeatedMessagesAreMarkedDuplicate) {
  StandInBroker broker(0, kDuplicatePublish);
  auto in = Make("hosts: ['" + broker.url() + "']\ntopics: [t]\nqos: 1\n");
  ASSERT_TRUE(in.ok());
  (*in)->Run();
  ASSERT_TRUE(rec_->Await(1));
  const torva::Event e = rec_->Events()[0];
  EXPECT_EQ(Text(e, "message"), "payload");
  EXPECT_EQ(Text(e, "mqtt.topic"), "t");
  // The first byte of the packet, 0x3a, holds type 3 (PUBLISH), the duplicate flag 0x08 and QoS 1
  // in 0x02; the retain bit is clear.
  EXPECT_TRUE(Field<bool>(e, "mqtt.duplicate"));
  EXPECT_EQ(Field<int>(e, "mqtt.message_id"), 7);
  EXPECT_EQ(Field<int>(e, "mqtt.qos"), 1);
  (*in)->Stop();
}

TEST_F(MQTTInputTest, AnUnansweredSubscriptionIsTriedAgainAfterABackOff) {
  auto logs = torva::logp::ObserveLogs(torva::logp::Level::kDebug, {"*"});
  // Leaves the first SUBSCRIBE unanswered, so the event can only arrive after a second attempt on
  // the same connection.
  StandInBroker broker(1, kDuplicatePublish);
  Timing timing = Quick();
  // Replaces the 35 seconds, which would outlast the 20 second wait below.
  timing.subscribe_timeout = 300ms;
  auto in = Make("hosts: ['" + broker.url() + "']\ntopics: [t]\nqos: 1\n", timing);
  ASSERT_TRUE(in.ok());
  const auto start = std::chrono::steady_clock::now();
  (*in)->Run();
  ASSERT_TRUE(rec_->Await(1, 20s));
  // The first wait after an unanswered subscription lies between one and two seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1300ms);
  // The broker's count and the input's log must agree: one unanswered attempt and one that
  // succeeded, with no further retry after the answer.
  EXPECT_EQ(broker.subscribes(), 2);
  int tries = 0;
  for (const auto& r : logs->Entries()) tries += r.message == "Try subscribe to topics: t";
  EXPECT_EQ(tries, 2);
  (*in)->Stop();
}

TEST(MessageEventTest, FieldsOfOneMessage) {
  // The explicit length keeps the NUL byte inside the payload; a plain literal would end at "p".
  // The values 513 and 2, and the two opposite flags, make a mix-up of fields visible in the text.
  Message m{"a/b", std::string("p\0q", 3), 513, 2, true, false};
  torva::Event e = MessageEvent(m);
  EXPECT_EQ(e.fields.String(),
            "{\"message\":\"p\\u0000q\",\"mqtt\":{\"duplicate\":false,\"message_id\":513,"
            "\"qos\":2,\"retained\":true,\"topic\":\"a/b\"}}");
}

}  // namespace
}  // namespace kestrup::input::mqtt
