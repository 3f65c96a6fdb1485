// The "redis" input against real redis-servers started by the test, and against a stand-in server
// that answers with crafted replies or not at all.
#include "kestrup/input/redis/input.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "kestrup/input/redis/harvester.h"
#include "kestrup/inputsource/testing.h"
#include "libtorva/common/redis/testing.h"
#include "libtorva/common/transport/socket.h"
#include "libtorva/logp/observer.h"

namespace kestrup::input::redis {
namespace {

using namespace std::chrono_literals;
using inputsource::testing::EventRecorder;
using inputsource::testing::RecordingConnector;
using inputsource::testing::Text;
using torva::common::redis::Reply;
using torva::common::redis::testing::RedisServer;
namespace transport = torva::common::transport;

// Gives -1 for a missing field as well as for one that is no integer, so a check for >= 0 also
// proves the field is there.
int64_t Int(const torva::Event& e, std::string_view key) {
  auto v = e.fields.GetValue(key);
  if (!v.ok()) return -1;
  if (auto i = (*v)->AsInt()) return *i;
  return -1;
}

// Waits up to ten seconds for an event whose message is `message`.
bool AwaitMessage(const EventRecorder& rec, const std::string& message) {
  for (int i = 0; i < 1000; ++i) {
    for (const auto& e : rec.Events()) {
      if (Text(e, "message") == message) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class RedisInputTest : public ::testing::Test {
 protected:
  platform::Result<std::unique_ptr<input::Input>> Make(const std::string& yaml) {
    auto cfg = torva::cfg::NewConfigFrom(yaml);
    // EXPECT rather than ASSERT, which can't be used in a function that returns a value.
    EXPECT_TRUE(cfg.ok()) << cfg.status().message();
    Context ctx;
    ctx.dynamic_fields = std::make_shared<torva::publisher::DynamicFields>();
    auto connector = std::make_shared<RecordingConnector>(rec_);
    auto in = NewInput(*cfg, connector, ctx);
    if (in.ok()) {
      // The same pointer must come through, not an equal copy: the factory has to pass the
      // context's dynamic fields on to the pipeline client.
      EXPECT_EQ(connector->last_client.processing.dynamic_fields, ctx.dynamic_fields);
    }
    return in;
  }
  // Makes the server log every command it runs.
  static void LogEverything(RedisServer& server, const std::string& password = "") {
    ASSERT_TRUE(server.Command({"CONFIG", "SET", "slowlog-log-slower-than", "0"}, password).ok());
    // Drops what was logged before the test's own commands. This RESET can itself be logged once
    // it has run, so tests that use this helper look for given messages instead of counting
    // entries.
    ASSERT_TRUE(server.Command({"SLOWLOG", "RESET"}, password).ok());
  }
  // Runs one scan and waits until its harvesters ended.
  static void Scan(input::Input& in) {
    in.Run();
    in.Wait();
  }

  // Make gives its connector the recorder held here at the time of the call, so a test can put in
  // a fresh one between two inputs.
  std::shared_ptr<EventRecorder> rec_ = std::make_shared<EventRecorder>();
};

TEST_F(RedisInputTest, SlowCommandsBecomeEventsAndTheLogIsEmptied) {
  RedisServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  LogEverything(server);
  ASSERT_TRUE(server.Command({"SET", "k", "v"}).ok());
  ASSERT_TRUE(server.Command({"PING"}).ok());
  const int64_t before = torva::common::Time::Now().UnixSeconds();

  auto in = Make("type: redis\nhosts: ['" + server.address() + "']\nidle_timeout: 5s\n");
  ASSERT_TRUE(in.ok()) << in.status().message();
  Scan(**in);
  ASSERT_TRUE(AwaitMessage(*rec_, "SET k v"));
  ASSERT_TRUE(AwaitMessage(*rec_, "PING"));
  auto events = rec_->Events();
  // The server lists the newest first; the SLOWLOG RESET of the test's set-up may be logged too.
  std::map<std::string, torva::Event> by_cmd;
  for (auto& e : events) by_cmd[Text(e, "redis.slowlog.cmd")] = e;
  ASSERT_TRUE(by_cmd.contains("SET") && by_cmd.contains("PING"));

  const torva::Event& set = by_cmd["SET"];
  EXPECT_EQ(Text(set, "message"), "SET k v");
  EXPECT_EQ(Text(set, "redis.slowlog.key"), "k");
  auto args = set.fields.GetValue("redis.slowlog.args");
  ASSERT_TRUE(args.ok());
  ASSERT_NE((*args)->AsList(), nullptr);
  ASSERT_EQ((*args)->AsList()->size(), 1u);
  EXPECT_EQ(*(*args)->AsList()->at(0).AsString(), "v");
  EXPECT_GE(Int(set, "redis.slowlog.id"), 0);
  EXPECT_GE(Int(set, "redis.slowlog.duration.us"), 0);
  // The entry's time is in whole seconds and SET ran before `before` was read. A SET at 99.9 has
  // time 99; `before`, read at 100.1, is 100, so one second of slack is needed.
  EXPECT_GE(set.timestamp.UnixSeconds(), before - 1);
  EXPECT_EQ(set.timestamp.UnixNanos() % 1'000'000'000, 0) << "whole seconds";
  auto created = set.fields.GetValue("event.created");
  ASSERT_TRUE(created.ok());
  EXPECT_NE((*created)->AsTime(), nullptr);
  EXPECT_FALSE(set.private_data.has_value());

  const torva::Event& ping = by_cmd["PING"];
  EXPECT_EQ(Text(ping, "message"), "PING");
  EXPECT_EQ(Text(ping, "redis.slowlog.key"), "");
  EXPECT_FALSE(ping.fields.GetValue("redis.slowlog.args").ok());

  // The log was reset in the same round trip: the next scan finds only what ran since.
  const size_t first = events.size();
  ASSERT_TRUE(server.Command({"GET", "k"}).ok());
  Scan(**in);
  ASSERT_TRUE(AwaitMessage(*rec_, "GET k"));
  events = rec_->Events();
  std::vector<std::string> later;
  // The recorder still holds the first scan's events; if there were 3, the second scan's begin at
  // index 3.
  for (size_t i = first; i < events.size(); ++i) later.push_back(Text(events[i], "message"));
  EXPECT_NE(std::find(later.begin(), later.end(), "GET k"), later.end());
  EXPECT_EQ(std::find(later.begin(), later.end(), "SET k v"), later.end());
  (*in)->Stop();
  EXPECT_TRUE(rec_->closed());
}

// The threshold is in microseconds, so 100000000 means 100 seconds. The reply is then an array of
// no elements, which is valid: the loop over the entries runs zero times and the pass ends without
// an error.
TEST_F(RedisInputTest, AnEmptyLogGivesNothingAndIsStillReset) {
  RedisServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  // Nothing is slow enough to be logged, except what the test runs after the input's scan.
  ASSERT_TRUE(server.Command({"CONFIG", "SET", "slowlog-log-slower-than", "100000000"}).ok());
  ASSERT_TRUE(server.Command({"SLOWLOG", "RESET"}).ok());
  auto in = Make("hosts: ['" + server.address() + "']\n");
  ASSERT_TRUE(in.ok());
  Scan(**in);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(rec_->Events().empty());
  auto len = server.Command({"SLOWLOG", "LEN"});
  ASSERT_TRUE(len.ok());
  EXPECT_EQ(*len, Reply::Integer(0));
  (*in)->Stop();
}

TEST_F(RedisInputTest, AuthenticatesAndNeverLogsThePassword) {
  // Observes debug level for all selectors, so the password search at the end covers the debug
  // lines too.
  auto logs = torva::logp::ObserveLogs(torva::logp::Level::kDebug, {"*"});
  RedisServer server("requirepass pa55-w0rd\n");
  ASSERT_TRUE(server.Start()) << server.error();
  LogEverything(server, "pa55-w0rd");
  ASSERT_TRUE(server.Command({"SET", "a", "b"}, "pa55-w0rd").ok());

  auto in = Make("hosts: ['" + server.address() + "']\npassword: pa55-w0rd\n");
  ASSERT_TRUE(in.ok());
  Scan(**in);
  EXPECT_TRUE(AwaitMessage(*rec_, "SET a b"));
  (*in)->Stop();

  // A new recorder keeps the first input's events out of the check that the refused one sent
  // nothing.
  auto wrong = std::make_shared<EventRecorder>();
  rec_ = wrong;
  auto bad = Make("hosts: ['" + server.address() + "']\npassword: not-the-pa55\n");
  ASSERT_TRUE(bad.ok());
  Scan(**bad);
  // AUTH is sent while the pool dials, so the refusal comes out of Get and carries the "error
  // receiving slowlog data" prefix. rfind from position 0 tests for a prefix, leaving the rest of
  // the server's text open.
  EXPECT_TRUE(logs->WaitFor(
      [](const auto& e) {
        return e.message.rfind("Error running input: error receiving slowlog data: WRONGPASS", 0) ==
               0;
      },
      5s));
  (*bad)->Stop();
  EXPECT_TRUE(wrong->Events().empty());
  // Both the right and the wrong password contain pa55, so one search finds either.
  for (const auto& e : logs->Entries()) {
    EXPECT_EQ(e.line.find("pa55"), std::string::npos) << e.line;
  }
}

TEST_F(RedisInputTest, AServerThatCannotBeReachedDoesNotStopTheOthers) {
  auto logs = torva::logp::ObserveLogs(torva::logp::Level::kDebug, {"redis"});
  RedisServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  LogEverything(server);
  ASSERT_TRUE(server.Command({"SET", "x", "y"}).ok());
  // Nothing is expected to listen on port 1, so the dial is refused at once. Each host has its own
  // harvester and pool, so the failure stays with the first.
  auto in = Make("hosts: ['127.0.0.1:1', '" + server.address() + "']\nidle_timeout: 2s\n");
  ASSERT_TRUE(in.ok());
  Scan(**in);
  ASSERT_TRUE(AwaitMessage(*rec_, "SET x y"));
  std::vector<std::string> messages;
  for (const auto& e : logs->Entries()) messages.push_back(e.message);
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Error running input: error receiving slowlog data: dial tcp 127.0.0.1:1: "
                      "connect: connection refused"),
            messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Run redis input with hosts: [127.0.0.1:1 " + server.address() + "]"),
            messages.end());
  (*in)->Stop();
}

// Each case must fail while NewInput unpacks the settings, before a pipeline client is connected.
TEST_F(RedisInputTest, SettingsThatRefuseTheInput) {
  auto logs = torva::logp::ObserveLogs(torva::logp::Level::kWarning);
  struct Case {
    std::string yaml, error;
  } cases[] = {
      {"type: redis", "missing required field accessing 'hosts'"},
      {"hosts: []", "empty array accessing 'hosts'"},
      {"hosts: [a:1]\nmaxconn: 0", "requires value < 1 accessing 'maxconn'"},
      {"hosts: [a:1]\nidle_timeout: soon", "accessing 'idle_timeout'"},
  };
  for (const Case& c : cases) {
    auto in = Make(c.yaml);
    ASSERT_FALSE(in.ok()) << c.yaml;
    EXPECT_NE(in.status().message().find(c.error), std::string::npos) << in.status().message();
  }
  // The warning is logged before the settings are read, so refused ones leave it too.
  EXPECT_EQ(logs->Messages().front(), "EXPERIMENTAL: Redis slowlog input is enabled.");
}

// A stand-in server on a free port: each connection reads one request and gets `reply` (nothing
// at all when `reply` is empty) and is then held open.
class StandIn {
 public:
  // Port 0 lets the system pick a free port, which is read back before the thread starts; the
  // thread comes last because it uses the listener.
  explicit StandIn(std::string reply) : reply_(std::move(reply)) {
    auto s = transport::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(s.ok());
    listener_ = std::move(*s);
    port_ = transport::LocalPort(listener_);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept pauses for 5 ms and goes round again, which also brings the loop back to
        // its stop check.
        if (fd < 0) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        // Kept open after the reply: a client that waits for more meets silence, not the end of
        // the stream.
        held_.emplace_back(fd);
        char buf[4096];
        // Two seconds at most for the request, so a client that sends nothing can't block the
        // thread for good.
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        (void)::recv(fd, buf, sizeof(buf), 0);
        // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would
        // end the test.
        if (!reply_.empty()) (void)::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
    });
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string reply_;
  transport::Socket listener_;
  int port_ = 0;
  std::vector<transport::Socket> held_;
  // Declared last so that it is destroyed first: jthread asks for the stop and joins before the
  // listener and the held sockets go.
  std::jthread thread_;
};

TEST_F(RedisInputTest, EntriesThatCannotBeReadAreSkipped) {
  auto logs = torva::logp::ObserveLogs(torva::logp::Level::kError);
  // One send answers both commands: the array of three is the reply to SLOWLOG GET, the OK after
  // it the reply to SLOWLOG RESET.
  StandIn server(
      "*3\r\n"
      "*2\r\n:1\r\n:2\r\n"                                    // too short
      "*4\r\n:2\r\n$4\r\nsoon\r\n:5\r\n*1\r\n$4\r\nPING\r\n"  // a time that is not a number
      "*4\r\n:3\r\n:1700000000\r\n:7\r\n*4\r\n$4\r\nMSET\r\n$1\r\na\r\n$1\r\n1\r\n$1\r\nb\r\n"
      "+OK\r\n");
  auto in = Make("hosts: ['" + server.address() + "']\n");
  ASSERT_TRUE(in.ok());
  Scan(**in);
  ASSERT_TRUE(rec_->Await(1));
  auto events = rec_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Text(events[0], "message"), "MSET a 1 b");
  EXPECT_EQ(Int(events[0], "redis.slowlog.id"), 3);
  EXPECT_EQ(Int(events[0], "redis.slowlog.duration.us"), 7);
  EXPECT_EQ(events[0].timestamp.UnixSeconds(), 1700000000);
  auto args = events[0].fields.GetValue("redis.slowlog.args");
  ASSERT_TRUE(args.ok());
  // MSET is cmd and a is key, so 1 and b remain.
  EXPECT_EQ((*args)->AsList()->size(), 2u);
  int skipped = 0;
  for (const auto& m : logs->Messages())
    skipped += m.rfind("Error loading slowlog values: ", 0) == 0;
  EXPECT_EQ(skipped, 2);
  (*in)->Stop();
}

TEST_F(RedisInputTest, StopEndsAHarvesterWaitingOnASilentServer) {
  StandIn silent("");
  auto in = Make("hosts: ['" + silent.address() + "']\n");  // no time-out at all
  ASSERT_TRUE(in.ok());
  (*in)->Run();
  // Time for the harvester to send its commands and settle into the wait for a reply, the state
  // this test is about.
  std::this_thread::sleep_for(200ms);
  // On its own thread so the wait can be bounded; with idle_timeout left at zero, the read has no
  // time limit and depends on Stop's interrupt to end.
  auto stopped = std::async(std::launch::async, [&] { (*in)->Stop(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(rec_->Events().empty());
}

TEST(EntryEventTest, FieldsOfOneEntry) {
  const auto created = torva::common::Time::FromUnix(1800000000);
  auto entry = [](std::vector<Reply> args) {
    return Reply::Array({Reply::Integer(9), Reply::Integer(1700000001), Reply::Integer(120),
                         Reply::Array(std::move(args)), Reply::Bulk("127.0.0.1:1"),
                         Reply::Bulk("")});
  };
  auto set = EntryEvent(entry({Reply::Bulk("SET"), Reply::Bulk("k"), Reply::Bulk("v")}), created);
  ASSERT_TRUE(set.ok()) << set.status().message();
  EXPECT_EQ(set->timestamp.UnixSeconds(), 1700000001);
  // String lists keys in sorted order, not in the order of the Puts.
  EXPECT_EQ(set->fields.String(),
            "{\"event\":{\"created\":\"2027-01-15T08:00:00.000Z\"},\"message\":\"SET k v\","
            "\"redis\":{\"slowlog\":{\"args\":[\"v\"],\"cmd\":\"SET\",\"duration\":{\"us\":120},"
            "\"id\":9,\"key\":\"k\"}}}");
  auto ping = EntryEvent(entry({Reply::Bulk("PING")}), created);
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ(ping->fields.String(),
            "{\"event\":{\"created\":\"2027-01-15T08:00:00.000Z\"},\"message\":\"PING\","
            "\"redis\":{\"slowlog\":{\"cmd\":\"PING\",\"duration\":{\"us\":120},\"id\":9,"
            "\"key\":\"\"}}}");
  // Texts given as numbers are read as numbers: older servers sent them so.
  auto texts = EntryEvent(Reply::Array({Reply::Bulk("10"), Reply::Bulk("1700000002"),
                                        Reply::Integer(1), Reply::Array({})}),
                          created);
  // The empty argument list passes too: message, cmd and key are then empty.
  ASSERT_TRUE(texts.ok()) << texts.status().message();
  EXPECT_EQ(texts->timestamp.UnixSeconds(), 1700000002);

  // No array, too few elements, arguments that are no array, and a nil time: the first two fail
  // the shape check, the third AsTexts, the fourth AsInteger.
  const Reply bad[] = {
      Reply::Bulk("x"),
      Reply::Array({Reply::Integer(1), Reply::Integer(2), Reply::Integer(3)}),
      Reply::Array({Reply::Integer(1), Reply::Integer(2), Reply::Integer(3), Reply::Bulk("SET")}),
      Reply::Array(
          {Reply::Integer(1), Reply::Nil(), Reply::Integer(3), Reply::Array({Reply::Bulk("a")})}),
  };
  for (const Reply& r : bad) EXPECT_FALSE(EntryEvent(r, created).ok()) << r.DebugString();
}

}  // namespace
}  // namespace kestrup::input::redis
