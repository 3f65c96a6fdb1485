/*
 * Runs Transport against real sockets on the loopback interface. The fixture starts a Collector
 * that expects a fixed app id and token and writes accepted events to a file; the tests send
 * batches and then compare that file, the collector's counters and the captured log lines with
 * what was sent. Fault rules make the collector answer with other codes, stall or drop the
 * connection. The last test replaces the collector with a bare listening socket, to see the
 * headers and body as they arrive.
 */
#include "vornhttp/http/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "tools/collector/collector.h"
#include "tools/collector/http_conn.h"
#include "vornhttp/http/test_gzip.h"

namespace vornhttp::http {
namespace {

namespace fs = std::filesystem;
using tools::collector::Collector;
using tools::collector::CollectorOptions;
using tools::collector::FaultRule;

constexpr char kAppId[] = "app-7";
constexpr char kToken[] = "tok-s3cret";

// A file that cannot be opened gives no lines, so an empty result covers both a missing and an
// empty file.
std::vector<std::string> ReadLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Numbered(size_t n) {
  std::vector<std::string> v;
  for (size_t i = 0; i < n; ++i)
    v.push_back(R"({"msg":"line )" + std::to_string(i) + R"(","seq":)" + std::to_string(i) + "}");
  return v;
}

// The views point into v, so v has to outlive the Send that uses them.
std::vector<std::string_view> Views(const std::vector<std::string>& v) {
  return std::vector<std::string_view>(v.begin(), v.end());
}

// Holds the collector, its output directory and the captured log. The directory is declared before
// the collector, so it is destroyed after it.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CollectorOptions o;
    o.app_id = kAppId;
    o.token = kToken;
    o.output = dir_ / "events.ndjson";
    auto c = Collector::Start(o);
    ASSERT_TRUE(c.ok()) << c.status().message();
    collector_ = std::move(*c);
  }
  void TearDown() override {
    // The pointer is still null when SetUp failed to start the collector.
    if (collector_) collector_->Stop();
  }

  Settings BaseSettings() const {
    Settings s;
    // The port is known only once the collector runs, so this must be called after SetUp.
    s.url = "http://127.0.0.1:" + std::to_string(collector_->port()) + "/logs";
    s.app_id = kAppId;
    s.token = kToken;
    s.batch_size = 100;
    return s;
  }

  std::unique_ptr<Transport> MakeTransport(const Settings& s) {
    // The callback refers to the fixture, which outlives the transports the tests hold as locals.
    auto t = Transport::Create(s, [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    });
    EXPECT_TRUE(t.ok()) << t.status().message();
    return t.ok() ? std::move(*t) : nullptr;
  }

  std::vector<std::string> Events() const { return ReadLines(dir_ / "events.ndjson"); }

  platform::testing::TempDir dir_{"transport_test"};
  std::unique_ptr<Collector> collector_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(TransportTest, BatchArrivesWholeAndInOrder) {
  auto t = MakeTransport(BaseSettings());
  std::vector<std::string> first = Numbered(1000);
  // These values show that the text is passed on as it is: the markup characters are not escaped
  // and 1.500000 keeps its zeros. Only the empty value changes, to null.
  std::vector<std::string> second = {R"({"a":"<b>&"})", "", R"("text")", "1.500000"};
  ASSERT_TRUE(t->Send(Views(first)).ok());
  ASSERT_TRUE(t->Send(Views(second)).ok());
  std::vector<std::string> want = first;
  want.insert(want.end(), {R"({"a":"<b>&"})", "null", R"("text")", "1.500000"});
  EXPECT_EQ(Events(), want);
  EXPECT_EQ(collector_->Stats().accepted, 2u);
}

TEST_F(TransportTest, CollectorChecksIdentificationHeaders) {
  struct Case {
    const char* name;
    std::string app_id;
    std::string token;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"right", kAppId, kToken, ""},
      {"wrong token", kAppId, "tok-guess", "response status code: 401"},
      {"no token", kAppId, "", "response status code: 401"},
      {"wrong app", "other-app", kToken, "response status code: 403"},
  };
  std::vector<std::string> values = {"1", "2"};
  size_t accepted = 0;
  for (const Case& c : cases) {
    Settings s = BaseSettings();
    s.app_id = c.app_id;
    s.token = c.token;
    auto t = MakeTransport(s);
    platform::Status st = t->Send(Views(values));
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.message();
      ++accepted;
    } else {
      EXPECT_EQ(st.message(), c.want) << c.name;
    }
  }
  // Refused batches must leave no events behind: one accepted case with two values makes two
  // lines.
  EXPECT_EQ(Events().size(), accepted * values.size());
}

TEST_F(TransportTest, AnyAnswerButOkIsAFailureAndTheBatchIsNotKept) {
  auto t = MakeTransport(BaseSettings());
  std::vector<std::string> values = {"1"};
  // 201 and 204 are successes in HTTP, yet they must fail here like the 5xx codes. Each rule
  // covers a single request, so the Send after the loop meets a normal collector.
  for (int status : {201, 204, 500, 503}) {
    FaultRule rule;
    rule.fault.status = status;
    rule.count = 1;
    collector_->SetFaults(rule);
    EXPECT_EQ(t->Send(Views(values)).message(), "response status code: " + std::to_string(status));
  }
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(t->Send(Views(values)).ok());  // the rule has lapsed
  EXPECT_EQ(Events(), values);
}

TEST_F(TransportTest, TimeoutBoundsAStalledCollector) {
  Settings s = BaseSettings();
  s.timeout = std::chrono::milliseconds(300);
  auto t = MakeTransport(s);
  FaultRule rule;
  rule.fault.stall = std::chrono::seconds(60);
  rule.count = FaultRule::kAlways;
  collector_->SetFaults(rule);
  std::vector<std::string> values = {"1"};
  auto start = std::chrono::steady_clock::now();
  platform::Status st = t->Send(Views(values));
  EXPECT_FALSE(st.ok());
  // The limit is far above the 300 ms timeout, to allow for a slow machine, and far below the 60 s
  // stall, so passing it means the timeout ended the request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_NE(st.message().find("timed out"), std::string::npos) << st.message();
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].rfind("Failed to send the request: ", 0), 0u) << log_[0];
}

TEST_F(TransportTest, ConnectionDroppedMidRequestIsAFailureAndTheNextSendRecovers) {
  auto t = MakeTransport(BaseSettings());
  FaultRule rule;
  rule.fault.close = true;
  rule.count = 1;
  collector_->SetFaults(rule);
  std::vector<std::string> values = Numbered(20000);  // more than one upload buffer
  platform::Status st = t->Send(Views(values));
  EXPECT_FALSE(st.ok());
  // A status code in the text would mean the collector had answered; here the connection itself
  // has to be what failed.
  EXPECT_EQ(st.message().find("response status code"), std::string::npos) << st.message();
  EXPECT_TRUE(Events().empty());
  // The same transport is used again, so a dropped connection must not leave its handle unusable.
  EXPECT_TRUE(t->Send(Views(values)).ok());
  EXPECT_EQ(Events().size(), values.size());
}

TEST_F(TransportTest, ReusesItsConnectionUntilClosed) {
  auto t = MakeTransport(BaseSettings());
  std::vector<std::string> values = {"1", "2", "3"};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(t->Send(Views(values)).ok());
  // Five sends share one connection; closing it makes the sixth open a second. The file then holds
  // 6 * 3 = 18 events.
  EXPECT_EQ(collector_->Stats().connections, 1u);
  t->CloseIdleConnections();
  ASSERT_TRUE(t->Send(Views(values)).ok());
  EXPECT_EQ(collector_->Stats().connections, 2u);
  EXPECT_EQ(Events().size(), 6 * values.size());
}

TEST_F(TransportTest, LargeBatchStreamsWhileItIsEncoded) {
  constexpr size_t kValues = 100'000;
  auto t = MakeTransport(BaseSettings());
  uint64_t state = 7;
  uint64_t received_before_last = 0;
  EncodeFn encode = [&](size_t i, std::string& out) {
    // ~300 bytes of poorly compressible text: the compressed batch is larger than what the
    // loopback socket buffers can hold, so the collector must be reading while we still encode.
    out += "{\"seq\":" + std::to_string(i) + ",\"r\":\"";
    for (int k = 0; k < 280; ++k) {
      // A fixed seed makes each run send the same data. The multiplication wraps at 64 bits, and
      // the shift by 60 leaves the top four bits, an index from 0 to 15.
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      out += "0123456789abcdef"[state >> 60];
    }
    out += "\"}";
    // Taken while the last value is being encoded, when the body cannot be complete yet; a count
    // above zero proves that sending had already begun.
    if (i == kValues - 1) received_before_last = collector_->Stats().bytes;
    return platform::Status::OK();
  };
  ASSERT_TRUE(t->Send(kValues, encode).ok());
  std::vector<std::string> events = Events();
  ASSERT_EQ(events.size(), kValues);
  EXPECT_EQ(events.front().rfind("{\"seq\":0,", 0), 0u);
  EXPECT_EQ(events.back().rfind("{\"seq\":99999,", 0), 0u);
  EXPECT_GT(received_before_last, 0u);
  // 280 random hex digits carry 4 bits each, or 140 bytes a value, so 100000 values cannot shrink
  // much below 14 million bytes. That is well above the 8388608 checked here.
  EXPECT_GT(collector_->Stats().bytes, 8u << 20);
}

TEST_F(TransportTest, EncoderFailureCutsTheRequestOff) {
  auto t = MakeTransport(BaseSettings());
  EncodeFn encode = [](size_t i, std::string& out) {
    // Values 0 to 14999 are already encoded by now, so the failure comes in the middle of the
    // body.
    if (i == 15000) return platform::Status::Invalid("value 15000 cannot be encoded");
    out += R"({"padding":"....................................................."})";
    return platform::Status::OK();
  };
  platform::Status st = t->Send(20000, encode);
  // The encoder's own status must come back, not libcurl's message about an aborted transfer.
  EXPECT_EQ(st, platform::Status::Invalid("value 15000 cannot be encoded"));
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(collector_->Stats().accepted, 0u);
  std::vector<std::string> values = {"1"};
  // The failure must not stick to the transport: the next batch goes through.
  EXPECT_TRUE(t->Send(Views(values)).ok());
  EXPECT_EQ(Events(), values);
}

TEST_F(TransportTest, UnusableUrlFailsEverySendWithoutARequest) {
  // The first url does not parse; the other two do and are refused for their scheme. Creating the
  // transport succeeds each time, and the error appears in Send.
  for (std::string url : {"not a url", "file:///etc/passwd", "ftp://127.0.0.1/x"}) {
    Settings s = BaseSettings();
    s.url = url;
    auto t = MakeTransport(s);
    std::vector<std::string> values = {"1"};
    EXPECT_EQ(t->Send(Views(values)).message(), "get request from pool failed") << url;
  }
  EXPECT_EQ(collector_->Stats().connections, 0u);
  for (const std::string& line : log_)
    EXPECT_EQ(line.rfind("Failed to get req from pool: ", 0), 0u);
}

TEST_F(TransportTest, TokenNeverReachesTheLog) {
  // The settings are taken first because they need the port of the running collector.
  Settings s = BaseSettings();
  collector_->Stop();  // nothing listens any more: the send fails with a transport error
  auto t = MakeTransport(s);
  std::vector<std::string> values = {"1"};
  EXPECT_FALSE(t->Send(Views(values)).ok());
  // Without a logged line the loop below would check nothing.
  ASSERT_FALSE(log_.empty());
  for (const std::string& line : log_) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

// Captures the raw request head and body of one request and answers 200.
TEST(TransportWireTest, SendsTheFixedHeadersAndAChunkedGzipBody) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  // The address was bound with port 0, so the system chose the port; reading it back gives the
  // number for the url.
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);

  tools::collector::HttpRequest req;
  std::string body;
  // The socket already listens, so the client can connect before this thread reaches accept. The
  // thread fills req and body, which the test reads only after joining it.
  std::thread peer([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    tools::collector::HttpConn conn(fd);
    if (conn.ReadHead(req).ok()) {
      char buf[4096];
      for (auto n = conn.ReadBody(buf, sizeof buf); n.ok() && *n > 0;
           n = conn.ReadBody(buf, sizeof buf)) {
        body.append(buf, *n);
      }
      (void)conn.WriteResponse(200, "text/plain", "", false);
    }
    ::close(fd);
  });

  Settings s;
  s.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/in";
  s.app_id = "the-app";
  s.batch_size = 1;  // token left empty
  auto t = Transport::Create(s);
  ASSERT_TRUE(t.ok());
  std::vector<std::string> values = {R"({"x":1})", ""};
  EXPECT_TRUE((*t)->Send(Views(values)).ok());
  peer.join();
  ::close(lfd);

  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/in");
  struct Want {
    const char* name;
    const char* value;  // nullptr: must be absent
  };
  // An empty string and nullptr differ here: Token must be present with no value, while the last
  // three headers must not be sent at all.
  for (const Want& w : std::vector<Want>{{"Compress", "gzip"},
                                         {"App_id", "the-app"},
                                         {"Token", ""},
                                         {"Transfer-Encoding", "chunked"},
                                         {"Content-Type", nullptr},
                                         {"Content-Encoding", nullptr},
                                         {"Content-Length", nullptr}}) {
    const std::string* got = req.Header(w.name);
    if (w.value == nullptr) {
      EXPECT_EQ(got, nullptr) << w.name;
    } else {
      ASSERT_NE(got, nullptr) << w.name;
      EXPECT_EQ(*got, w.value) << w.name;
    }
  }
  // Gunzip returns "<error>" for a cut-off stream, so this also proves that the gzip stream was
  // finished. The array ends with a newline, and the empty value arrives as null.
  EXPECT_EQ(testing::Gunzip(body), "[{\"x\":1},null]\n");
}

}  // namespace
}  // namespace vornhttp::http
