/*
 * Runs the real server over TCP and over a Unix socket and talks to it with raw socket calls. The
 * fixture starts a server on a free port or a socket in a temporary directory, and the helpers
 * send a request and split the answer into status, head and body. Captured log entries show when
 * the server has reached a certain state, since accepting happens on another thread. Each test
 * uses its own namespace prefix because namespaces are found by name and shared within the
 * process.
 */
#include "libtorva/api/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "libtorva/logp/observer.h"
#include "libtorva/monitoring/histogram.h"
#include "libtorva/monitoring/metrics.h"
#include "libtorva/monitoring/namespace.h"
#include "platform/testing/temp_dir.h"

namespace torva::api {
namespace {

using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  bool ok = false;
};

// Connects to "host:port" (IPv4) or a Unix socket path; -1 when the connection fails.
int Connect(const std::string& addr, bool unix_socket) {
  if (unix_socket) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Copying one byte less than the zeroed array holds keeps the terminating zero, even for a
    // path that is cut short.
    std::strncpy(sa.sun_path, addr.c_str(), sizeof(sa.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) return fd;
    close(fd);
    return -1;
  }
  size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) return fd;
  close(fd);
  return -1;
}

// Sends `raw` and reads the answer until the server closes the connection.
Reply Exchange(const std::string& addr, bool unix_socket, const std::string& raw) {
  Reply reply;
  int fd = Connect(addr, unix_socket);
  if (fd < 0) return reply;
  // Limits each wait to five seconds, so a server that never closes fails the test and does not
  // hang it.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) data.append(buf, static_cast<size_t>(n));
  close(fd);
  size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos || !data.starts_with("HTTP/1.1 ")) return reply;
  // Two of the four separator bytes stay in the head, so the last header also ends in a line
  // break, which Header looks for. The body starts after all four.
  reply.head = data.substr(0, end + 2);
  reply.body = data.substr(end + 4);
  // "HTTP/1.1 " is nine characters long, so the three status digits start at index 9.
  reply.status = std::stoi(data.substr(9, 3));
  reply.ok = true;
  return reply;
}

Reply Get(const std::string& addr, bool unix_socket, const std::string& target,
          const std::string& method = "GET") {
  return Exchange(addr, unix_socket, method + " " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
}

std::string Header(const Reply& r, const std::string& name) {
  // The leading line break ties the match to the start of a line, so "Type" does not match inside
  // "Content-Type". The comparison is case-sensitive.
  size_t at = r.head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<absent>";
  // Skips the name plus four characters, the line break before it and the ": " after it: 12 + 4 =
  // 16 for "Content-Type".
  at += name.size() + 4;
  return r.head.substr(at, r.head.find("\r\n", at) - at);
}

// Namespaces of this test only, so that other tests' metrics do not show.
NamespaceLookup TestNamespaces(const std::string& prefix) {
  // The prefix is captured by value because the returned function outlives the reference
  // parameter. With "srv-stop-" the route for "stats" reads "srv-stop-stats".
  return [prefix](std::string_view name) {
    return monitoring::GetNamespace(prefix + std::string(name));
  };
}

cfg::Config Section(const std::string& yaml) {
  platform::Result<cfg::Config> c = cfg::NewConfigFrom(yaml);
  EXPECT_TRUE(c.ok()) << c.status().message();
  // EXPECT_TRUE does not stop the test, so a YAML error is recorded and an empty config is
  // returned in place of a missing value.
  return c.ok() ? *c : cfg::Config();
}

// Waits up to five seconds because the entries may come from the serving thread after the call
// under test has returned.
bool Logged(const logp::Observer& logs, const std::string& message) {
  return logs.WaitFor([&](const logp::ObservedEntry& e) { return e.message == message; }, 5s);
}

// The parameter chooses the transport: true for the Unix socket, false for TCP.
class ServerTest : public ::testing::TestWithParam<bool> {
 protected:
  // Capturing starts before the server exists, so its first messages are seen.
  void SetUp() override { logs_ = logp::ObserveLogs(logp::Level::kInfo); }
  // Destroying the server joins its threads while the log observer and the temporary directory
  // still exist.
  void TearDown() override { server_.reset(); }
  bool unix_socket() const { return GetParam(); }
  std::string HostSection() const {
    // Port 0 lets the system pick a free port, so tests read the real address from addr(). The /
    // joins directory and file name before the + puts the scheme in front.
    return unix_socket() ? "host: npipe:///" + dir_ / "api.sock" : "host: 127.0.0.1\nport: 0";
  }
  void StartServer(const std::string& prefix) {
    logp::Logger parent("kestrup");
    auto s = NewWithDefaultRoutes(&parent, Section(HostSection()), TestNamespaces(prefix));
    // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_TRUE(s.ok()) << s.status().message();
    server_ = std::move(*s);
    server_->Start();
  }

  std::shared_ptr<logp::Observer> logs_;
  platform::testing::TempDir dir_{"api_server"};
  std::unique_ptr<Server> server_;
};

TEST_P(ServerTest, AnswersEachRouteWithItsNamespaceAndSeesCountersMove) {
  // Both transports run in one process; with a shared prefix the second run would find the metrics
  // of the first.
  std::string prefix = std::string("srv-routes-") + (unix_socket() ? "unix-" : "tcp-");
  auto stats = monitoring::GetNamespace(prefix + "stats")->GetRegistry();
  auto acked = monitoring::NewUint(stats, "libtorva.output.events.acked");
  monitoring::NewString(monitoring::GetNamespace(prefix + "info")->GetRegistry(), "name")
      ->Set("kestrup 100%");
  monitoring::NewBool(monitoring::GetNamespace(prefix + "state")->GetRegistry(), "service.up")
      ->Set(true);
  ASSERT_NO_FATAL_FAILURE(StartServer(prefix));
  const std::string& addr = server_->addr();

  acked->Add(10);
  Reply first = Get(addr, unix_socket(), "/stats");
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(Header(first, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(first.body, R"({"libtorva":{"output":{"events":{"acked":10}}}})");

  // The second reading must show 10 + 15 = 25, which proves that the snapshot is taken per request
  // and not cached.
  acked->Add(15);
  Reply second = Get(addr, unix_socket(), "/stats");
  EXPECT_EQ(second.body, R"({"libtorva":{"output":{"events":{"acked":25}}}})");

  // POST, DELETE and the invented BREW get normal answers because the router ignores the method.
  // "pretty=0" still indents, since only the presence of the parameter counts, while "prettier" is
  // another name and does not. "/dataset" has no metrics and reads "null", and HEAD gets the
  // status without a body.
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/", 200, R"({"name":"kestrup 100%"})"},
      {"POST", "/state", 200, R"({"service":{"up":true}})"},
      {"DELETE", "/dataset", 200, "null"},
      {"GET", "/stats?pretty", 200,
       "{\n  \"libtorva\": {\n    \"output\": {\n      \"events\": {\n        \"acked\": 25\n"
       "      }\n    }\n  }\n}"},
      {"GET", "/stats?a=1&pretty=0", 200,
       "{\n  \"libtorva\": {\n    \"output\": {\n      "
       "\"events\": {\n        \"acked\": 25\n      }\n    "
       "}\n  }\n}"},
      {"BREW", "/?prettier", 200, R"({"name":"kestrup 100%"})"},
      {"GET", "/stats/", 404, "404 page not found"},
      {"GET", "/statistics", 404, "404 page not found"},
      {"GET", "/stats%2F", 404, "404 page not found"},
      {"HEAD", "/stats", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = Get(addr, unix_socket(), c.target, c.method);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // The request line lacks the HTTP version, so parsing fails and the router is not reached.
  Reply malformed = Exchange(addr, unix_socket(), "GET /stats\r\n\r\n");
  EXPECT_EQ(malformed.status, 400);
}

// A histogram reads as a group of its count and statistics, as every route shows groups.
TEST_P(ServerTest, ShowsAHistogramAsAGroup) {
  std::string prefix = std::string("srv-histogram-") + (unix_socket() ? "unix-" : "tcp-");
  auto stats = monitoring::GetNamespace(prefix + "stats")->GetRegistry();
  // Each dot opens a level, giving six nested groups; the address is written with underscores so
  // that it stays one level.
  auto rtt = monitoring::NewHistogram(stats, "processor.dns.1.127_0_0_1.response.ptr", 1028);
  rtt->Update(1000);
  // For 1000 and 3000 the mean is 2000 and both samples lie 1000 away from it, so the expected
  // stddev is 1000.
  rtt->Update(3000);
  ASSERT_NO_FATAL_FAILURE(StartServer(prefix));
  Reply r = Get(server_->addr(), unix_socket(), "/stats");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body,
            R"({"processor":{"dns":{"1":{"127_0_0_1":{"response":{"ptr":{"count":2,"max":3000,)"
            R"("mean":2000,"median":2000,"min":1000,"p75":3000,"p95":3000,"p99":3000,)"
            R"("p999":3000,"stddev":1000}}}}}}})");
}

TEST_P(ServerTest, LogsStartListeningAndFinishAndStopEndsServing) {
  ASSERT_NO_FATAL_FAILURE(StartServer("srv-stop-"));
  std::string addr = server_->addr();
  // The log shows the host setting as configured, so for TCP it lacks the port, while the address
  // before it carries the port actually chosen.
  std::string configured = unix_socket() ? "npipe:///" + dir_ / "api.sock" : "127.0.0.1";
  EXPECT_TRUE(Logged(*logs_, "Starting stats endpoint"));
  EXPECT_TRUE(Logged(
      *logs_, "Metrics endpoint listening on: " + addr + " (configured: " + configured + ")"));
  // An answered request proves that the loop was serving before it is stopped.
  ASSERT_EQ(Get(addr, unix_socket(), "/dataset").status, 200);

  EXPECT_TRUE(server_->Stop().ok());
  std::string network = unix_socket() ? "unix" : "tcp";
  // The end of this message is the error from the Accept call that Stop interrupted.
  EXPECT_TRUE(Logged(*logs_, "Stats endpoint (" + addr + ") finished: accept " + network + " " +
                                 addr + ": use of closed network connection"));
  for (const auto& e : logs_->Entries()) EXPECT_EQ(e.logger, "kestrup.api") << e.message;
  EXPECT_EQ(Connect(addr, unix_socket()), -1);
  // The listener is already closed, so closing it again reports an error.
  EXPECT_FALSE(server_->Stop().ok());
}

TEST_P(ServerTest, StopDoesNotWaitForAnIdleClientAndItsRequestCompletes) {
  std::string prefix = std::string("srv-idle-") + (unix_socket() ? "unix-" : "tcp-");
  monitoring::NewInt(monitoring::GetNamespace(prefix + "stats")->GetRegistry(), "x")->Set(1);
  ASSERT_NO_FATAL_FAILURE(StartServer(prefix));
  // A connection accepted before Stop, whose request arrives only afterwards.
  int fd = Connect(server_->addr(), unix_socket());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(logs_->WaitFor(
      [](const logp::ObservedEntry& e) { return e.message.starts_with("Metrics endpoint"); }, 5s));
  // The server must have accepted it before Stop for the request to be served; a second request
  // on a fresh connection proves the accept loop has passed that connection.
  ASSERT_EQ(Get(server_->addr(), unix_socket(), "/stats").status, 200);
  // Returns although the first client has sent nothing and its thread is still waiting for a
  // request head.
  EXPECT_TRUE(server_->Stop().ok());

  std::string req = "GET /stats HTTP/1.1\r\n\r\n";
  // Must arrive before the server's ten-second receive timeout, or the connection is closed
  // without an answer.
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string data;
  char buf[1024];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) data.append(buf, static_cast<size_t>(n));
  close(fd);
  // The connection thread still uses the router and the registry after Stop; both stay alive
  // because server_ is destroyed only in TearDown.
  EXPECT_TRUE(data.starts_with("HTTP/1.1 200 OK\r\n")) << data;
  EXPECT_TRUE(data.ends_with("\r\n\r\n{\"x\":1}")) << data;
}

// Runs each ServerTest once per transport and names the runs, so a failure shows which one broke.
INSTANTIATE_TEST_SUITE_P(Transports, ServerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "UnixSocket" : "Tcp"; });

TEST(ServerNewTest, SettingsAndTheirErrors) {
  struct Case {
    std::string yaml;
    std::string error;  // empty: starts
  };
  // New opens the listener even with enabled set to false, so acting on that setting is left to
  // the caller. In "localhost:5066" the part before the colon is read as a scheme, hence the third
  // error.
  const Case cases[] = {
      {"port: 0\nhost: 127.0.0.1\nenabled: false", ""},
      {"port: abc", "port"},
      {"host: localhost:5066", "unknown scheme localhost for host string localhost:5066"},
      {"host: npipe:///x\nnamed_pipe: {user: a, security_descriptor: b}",
       "user and security_descriptor are mutually exclusive, define only one of them"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto s = Server::New(nullptr, Router(), Section(c.yaml));
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.status().message();
      EXPECT_FALSE((*s)->settings().enabled);
      EXPECT_EQ((*s)->settings().port, 0);
    } else {
      ASSERT_FALSE(s.ok());
      // Looks for a part of the message, since text may surround the expected error.
      EXPECT_NE(s.status().message().find(c.error), std::string::npos) << s.status().message();
    }
  }
}

TEST(ServerNewTest, DefaultsListenOnLocalhostPort5066) {
  Settings defaults;
  EXPECT_FALSE(defaults.enabled);
  EXPECT_EQ(defaults.host, "localhost");
  EXPECT_EQ(defaults.port, 5066);
  EXPECT_TRUE(defaults.named_pipe.user.empty());
  EXPECT_TRUE(defaults.named_pipe.security_descriptor.empty());
  // Whether 5066 is free on this machine is not ours to decide; either it listens on a loopback
  // address at that port or reports the bind error for that address.
  auto s = Server::New(nullptr, Router(), cfg::Config());
  if (s.ok()) {
    // "localhost" may resolve to the IPv4 or the IPv6 loopback address, so both are accepted.
    EXPECT_TRUE((*s)->addr() == "127.0.0.1:5066" || (*s)->addr() == "[::1]:5066") << (*s)->addr();
  } else {
    EXPECT_TRUE(s.status().message().starts_with("listen tcp localhost:5066: bind: "))
        << s.status().message();
  }
}

}  // namespace
}  // namespace torva::api
