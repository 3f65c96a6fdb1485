// The network inputs end to end: lines over many TCP connections and a Unix socket, UDP
// datagrams, syslog messages and TLS clients reach the collector exactly once, and bad peers (a
// huge line, silent or fleeting connections, binary garbage) neither stop the agent nor grow its
// memory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "libtorva/common/transport/testing.h"
#include "tests/e2e/support/agent_test.h"

namespace {

using namespace std::chrono_literals;
using e2e::FreePort;
using e2e::Process;
using e2e::RssKiB;
namespace tt = torva::common::transport::testing;

// Moves what an input received into `json`, the field the HTTP output ships.
const char* kToJson =
    "    processors:\n"
    "      - rename:\n"
    "          ignore_missing: true\n"
    "          fields:\n"
    "            - {from: message, to: json.message}\n"
    "            - {from: hostname, to: json.hostname}\n"
    "            - {from: process, to: json.process}\n"
    "            - {from: syslog, to: json.syslog}\n"
    "            - {from: event, to: json.event}\n";

class NetworkInputsTest : public e2e::AgentTest {
 protected:
  void WriteConfig(const std::string& inputs, const std::string& extra = "") {
    AgentTest::WriteConfig(inputs, extra, {.batch_size = 500, .http_extra = "  timeout: 5s\n"});
  }
  // Waits until the agent listens on the TCP port.
  static bool AwaitListening(int port) {
    return e2e::WaitFor([&] {
      int fd = tt::ConnectTCP(port);
      if (fd < 0) return false;
      ::close(fd);
      return true;
    });
  }
  // Sends datagrams until one of them arrives (the UDP socket is bound some time after start).
  bool AwaitUDP(int port) {
    return e2e::WaitFor([&] {
      tt::SendUDP(port, "probe");
      std::this_thread::sleep_for(50ms);
      return HasMessage("probe");
    });
  }
};

TEST_F(NetworkInputsTest, LinesOverTCPConnectionsAndAUnixSocketArriveOnce) {
  const int port = FreePort();
  const std::string sock = dir_ / "in.sock";
  WriteConfig("  - type: tcp\n    host: 127.0.0.1:" + std::to_string(port) + "\n" + kToJson +
              "  - type: unix\n    path: " + sock + "\n" + kToJson);
  auto agent = StartAgent();
  ASSERT_TRUE(AwaitListening(port)) << agent->Stderr();
  ASSERT_TRUE(e2e::WaitFor([&] { return std::filesystem::exists(sock); }));

  std::string expected;
  std::vector<std::thread> senders;
  for (int c = 0; c < 10; ++c) {
    std::string text = e2e::NumberedLines("tcp" + std::to_string(c), 0, 2000);
    expected += text;
    senders.emplace_back([port, text] {
      int fd = tt::ConnectTCP(port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(tt::SendAll(fd, text));
      ::close(fd);
    });
  }
  const std::string unix_text = e2e::NumberedLines("unix", 0, 1000);
  expected += unix_text;
  senders.emplace_back([&] {
    int fd = tt::ConnectUnix(sock);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(tt::SendAll(fd, unix_text));
    ::close(fd);
  });
  for (auto& t : senders) t.join();
  AwaitCount(21000);
  std::this_thread::sleep_for(500ms);  // nothing more arrives
  Stop(agent);
  std::string why;
  EXPECT_TRUE(e2e::EachOnce(Collected(), expected, &why)) << why;
  EXPECT_FALSE(std::filesystem::exists(sock)) << "the socket file goes with the agent";
}

// The body of GET /stats on the agent's stats endpoint.
std::string Stats(int port) {
  int fd = tt::ConnectTCP(port);
  if (fd < 0) return "";
  tt::SendAll(fd, "GET /stats HTTP/1.0\r\nHost: localhost\r\n\r\n");
  std::string response;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) response.append(buf, n);
  ::close(fd);
  size_t body = response.find("\r\n\r\n");
  return body == std::string::npos ? "" : response.substr(body + 4);
}

TEST_F(NetworkInputsTest, UDPDatagramsAtAGentleRateAllArrive) {
  const int port = FreePort(SOCK_DGRAM);
  const int stats_port = FreePort();
  // A socket buffer of a few seconds' datagrams: a busy shared machine may hold the agent back.
  WriteConfig("  - type: udp\n    host: 127.0.0.1:" + std::to_string(port) +
                  "\n    read_buffer: 8MiB\n" + kToJson,
              "http.enabled: true\nhttp.port: " + std::to_string(stats_port) + "\n");
  auto agent = StartAgent();
  ASSERT_TRUE(AwaitUDP(port)) << agent->Stderr();
  const size_t probes = Collected().size();
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    std::string d = "datagram " + std::to_string(i);
    expected += d + "\n";
    tt::SendUDP(port, d);
    if (i % 25 == 24) std::this_thread::sleep_for(10ms);  // about 2,500 a second
  }
  AwaitCount(probes + 2000);
  std::this_thread::sleep_for(500ms);  // late probes arrive too
  size_t probes_collected = 0;
  for (const auto& m : Collected()) probes_collected += m == "probe";
  // The stats endpoint counts what the input received and what the system dropped.
  auto stats = nlohmann::json::parse(Stats(stats_port), nullptr, false);
  ASSERT_TRUE(stats.is_object()) << Stats(stats_port);
  const auto& datagrams = stats["kestrup"]["input"]["udp"]["datagrams"];
  EXPECT_EQ(datagrams["received"], probes_collected + 2000) << datagrams.dump();
  EXPECT_EQ(datagrams["dropped"], 0) << datagrams.dump();
  EXPECT_EQ(datagrams["truncated"], 0) << datagrams.dump();
  Stop(agent);
  std::vector<std::string> got;
  for (const auto& m : Collected()) {
    if (m != "probe") got.push_back(m);
  }
  std::string why;
  EXPECT_TRUE(e2e::EachOnce(got, expected, &why)) << why;
}

TEST_F(NetworkInputsTest, SyslogMessageFields) {
  const int port = FreePort(SOCK_DGRAM);
  WriteConfig("  - type: syslog\n    protocol.udp.host: 127.0.0.1:" + std::to_string(port) + "\n" +
              kToJson);
  auto agent = StartAgent();
  ASSERT_TRUE(AwaitUDP(port)) << agent->Stderr();
  tt::SendUDP(port, "<34>Oct 11 22:14:15 mymachine su[123]: 'su root' failed");
  ASSERT_TRUE(e2e::WaitFor([&] { return HasMessage("'su root' failed"); })) << agent->Stderr();
  Stop(agent);
  nlohmann::json event;
  for (const auto& line : collector_.Lines()) {
    auto j = nlohmann::json::parse(line);
    if (j["message"] == "'su root' failed") event = j;
  }
  EXPECT_EQ(event["syslog"]["priority"], 34);
  EXPECT_EQ(event["syslog"]["facility"], 4);
  EXPECT_EQ(event["syslog"]["facility_label"], "security/authorization");
  EXPECT_EQ(event["event"]["severity"], 2);
  EXPECT_EQ(event["syslog"]["severity_label"], "Critical");
  EXPECT_EQ(event["hostname"], "mymachine");
  EXPECT_EQ(event["process"]["program"], "su");
  EXPECT_EQ(event["process"]["pid"], 123);
}

TEST_F(NetworkInputsTest, TLSClientWithoutATrustedCertificateIsRefused) {
  const std::string certs = dir_ / "certs";
  std::filesystem::create_directories(certs);
  ASSERT_TRUE(tt::MakeCertificates(certs));
  const int port = FreePort();
  WriteConfig("  - type: tcp\n    host: 127.0.0.1:" + std::to_string(port) +
              "\n    ssl:\n      certificate: " + certs + "/server.pem\n      key: " + certs +
              "/server.key\n      certificate_authorities: [" + certs +
              "/ca.pem]\n      client_authentication: required\n" + kToJson);
  auto agent = StartAgent();
  ASSERT_TRUE(AwaitListening(port)) << agent->Stderr();
  for (const std::string who : {"stranger", ""}) {
    tt::TLSClient client(certs + "/ca.pem", who.empty() ? "" : certs + "/" + who + ".pem",
                         who.empty() ? "" : certs + "/" + who + ".key");
    if (client.Connect(port)) {
      (void)client.Write("must not arrive\n");
      EXPECT_TRUE(client.Refused()) << "client: " << (who.empty() ? "no certificate" : who);
    }
  }
  {
    tt::TLSClient client(certs + "/ca.pem", certs + "/client.pem", certs + "/client.key");
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.Write("trusted line\n"));
    client.Shutdown();
  }
  ASSERT_TRUE(e2e::WaitFor([&] { return HasMessage("trusted line"); })) << agent->Stderr();
  std::this_thread::sleep_for(300ms);
  Stop(agent);
  EXPECT_EQ(Collected(), (std::vector<std::string>{"trusted line"}));
}

TEST_F(NetworkInputsTest, BadPeersNeitherStopTheAgentNorGrowItsMemory) {
  const int tcp = FreePort();
  const int syslog_tcp = FreePort();
  const int syslog_udp = FreePort(SOCK_DGRAM);
  WriteConfig("  - type: tcp\n    host: 127.0.0.1:" + std::to_string(tcp) + "\n    timeout: 2s\n" +
              kToJson + "  - type: syslog\n    protocol.tcp.host: 127.0.0.1:" +
              std::to_string(syslog_tcp) + "\n" + kToJson +
              "  - type: syslog\n    protocol.udp.host: 127.0.0.1:" + std::to_string(syslog_udp) +
              "\n" + kToJson);
  auto agent = StartAgent();
  ASSERT_TRUE(AwaitListening(tcp)) << agent->Stderr();
  ASSERT_TRUE(AwaitListening(syslog_tcp));
  ASSERT_TRUE(AwaitUDP(syslog_udp));
  int64_t peak = 0;
  auto sample = [&] { peak = std::max(peak, RssKiB(agent->pid())); };

  // A connection that sends nothing, held open throughout.
  int silent = tt::ConnectTCP(tcp);
  ASSERT_GE(silent, 0);

  // A 100 MB line: the agent reads up to max_message_size (20 MiB), then drops the connection.
  {
    int fd = tt::ConnectTCP(tcp);
    ASSERT_GE(fd, 0);
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 100; ++i) {
      if (!tt::SendAll(fd, chunk)) break;  // the agent closed the connection
      sample();
    }
    ::close(fd);
  }
  sample();

  // 10,000 connections opened and dropped, 500 at a time.
  for (int batch = 0; batch < 20; ++batch) {
    std::vector<int> fds;
    for (int i = 0; i < 500; ++i) {
      int fd = tt::ConnectTCP(tcp);
      if (fd >= 0) fds.push_back(fd);
    }
    for (int fd : fds) ::close(fd);
    sample();
  }

  // Binary garbage as syslog, over TCP and UDP.
  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 7919) & 0xff));
  {
    int fd = tt::ConnectTCP(syslog_tcp);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(tt::SendAll(fd, garbage));
    ::close(fd);
  }
  for (int i = 0; i < 50; ++i) tt::SendUDP(syslog_udp, garbage.substr(i * 64, 1000));
  sample();

  // The agent goes on: the next good messages arrive.
  ASSERT_TRUE(agent->Running()) << agent->Stderr();
  {
    int fd = tt::ConnectTCP(tcp);
    ASSERT_TRUE(tt::SendAll(fd, "good line after the storm\n"));
    ::close(fd);
  }
  {
    int fd = tt::ConnectTCP(syslog_tcp);
    ASSERT_TRUE(tt::SendAll(fd, "<13>Oct 11 22:14:15 host app: good syslog over tcp\n"));
    ::close(fd);
  }
  tt::SendUDP(syslog_udp, "<13>Oct 11 22:14:15 host app: good syslog over udp");
  EXPECT_TRUE(e2e::WaitFor([&] { return HasMessage("good line after the storm"); }))
      << agent->Stderr();
  EXPECT_TRUE(e2e::WaitFor([&] { return HasMessage("good syslog over tcp"); }));
  EXPECT_TRUE(e2e::WaitFor([&] { return HasMessage("good syslog over udp"); }));
  // The silent connection was closed by the agent after its time-out.
  char b;
  EXPECT_EQ(::read(silent, &b, 1), 0);
  ::close(silent);
  sample();
  RecordProperty("peak_rss_kib", static_cast<int>(peak));
  if (e2e::MemoryBoundsApply()) EXPECT_LT(peak, 150 * 1024) << "peak RSS " << peak << " KiB";
  for (const auto& m : Collected()) EXPECT_EQ(m.find(std::string(64, 'x')), std::string::npos);
  Stop(agent);
}

}  // namespace
