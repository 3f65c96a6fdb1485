// The real agent while it runs: processors shaping what the collector receives, input files
// reloaded without a restart, and the stats endpoint answering with moving figures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/support/agent_env.h"

namespace {

using e2e::Process;

// A port that was free a moment ago.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The body of a GET on 127.0.0.1:port, or an empty text.
std::string HttpGet(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return "";
  }
  const std::string req =
      "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return "";
  }
  std::string resp;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  auto body = resp.find("\r\n\r\n");
  return body == std::string::npos ? "" : resp.substr(body + 4);
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir_ / "logs").c_str(), 0755);
    ::mkdir((dir_ / "inputs.d").c_str(), 0755);
  }
  void WriteConfig(const std::string& body) {
    e2e::WriteFile(dir_ / "kestrup.yml", body + "output.http:\n  url: " + collector_.url() +
                                             "\n  app_id: e2e\n  batch_size: 20\n"
                                             "path.data: " +
                                             dir_.path() +
                                             "/data\n"
                                             "path.logs: " +
                                             dir_.path() +
                                             "/agentlogs\n"
                                             "logging.metrics.enabled: false\n");
  }
  std::string Input(const std::string& glob, const std::string& keys = "") const {
    return "  - type: log\n    paths: [" + dir_.path() + "/logs/" + glob +
           "]\n    scan_frequency: 100ms\n    backoff: 10ms\n    max_backoff: 50ms\n" + keys;
  }
  std::unique_ptr<Process> StartAgent(std::vector<std::string> extra = {}) {
    Process::Options o;
    o.cwd = dir_.path();
    o.args = {"run", "-e"};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(o);
  }
  std::vector<nlohmann::json> Events() const {
    std::vector<nlohmann::json> out;
    for (const auto& l : collector_.Lines()) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  bool Has(const std::string& message) const {
    auto m = e2e::Messages(collector_.Lines());
    return std::find(m.begin(), m.end(), message) != m.end();
  }

  e2e::TempDir dir_;
  e2e::LocalCollector collector_{dir_.path()};
};

TEST_F(RuntimeTest, GlobalAndInputProcessorsShapeWhatArrives) {
  WriteConfig("kestrup.inputs:\n" +
              Input("*.log",
                    "    fields: {team: payments}\n"
                    "    fields_under_root: true\n"
                    "    processors:\n"
                    "      - drop_event.when.contains.message: DEBUG\n") +
              "processors:\n"
              "  - add_tags: {tags: [shipped]}\n"
              "  - rename: {fields: [{from: team, to: owner}]}\n"
              "  - drop_fields: {fields: [agent, ucx, host]}\n");
  e2e::WriteFile(dir_ / "logs/a.log", "INFO kept\nDEBUG dropped\nWARN kept too\n");
  auto agent = StartAgent();
  ASSERT_TRUE(e2e::WaitFor([&] { return collector_.Lines().size() >= 2; }));
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(), 0) << agent->Stderr().substr(0, 3000);
  const auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.value("owner", ""), "payments") << e.dump();
    EXPECT_FALSE(e.contains("team"));
    EXPECT_FALSE(e.contains("agent"));
    EXPECT_EQ(e["tags"], nlohmann::json::array({"shipped"}));
  }
  EXPECT_EQ(events[0]["message"], "INFO kept");
  EXPECT_EQ(events[1]["message"], "WARN kept too");
}

TEST_F(RuntimeTest, InputFilesReloadWithoutARestart) {
  WriteConfig("kestrup.config.inputs:\n  path: " + dir_.path() +
              "/inputs.d/*.yml\n  reload.enabled: true\n  reload.period: 200ms\n"
              "kestrup.inputs:\n" +
              Input("always.log"));
  e2e::WriteFile(dir_ / "logs/always.log", "always\n");
  e2e::WriteFile(dir_ / "logs/extra.log", "extra one\n");
  auto agent = StartAgent({"-d", "reload"});
  ASSERT_TRUE(e2e::WaitFor([&] { return Has("always"); }));
  EXPECT_FALSE(Has("extra one"));

  // A new input file: its input starts shipping.
  e2e::WriteFile(dir_ / "inputs.d/extra.yml", Input("extra.log"));
  ASSERT_TRUE(e2e::WaitFor([&] { return Has("extra one"); })) << agent->Stderr().substr(0, 4000);

  // Removed: its input stops; lines written afterwards stay unread.
  ::unlink((dir_ / "inputs.d/extra.yml").c_str());
  ASSERT_TRUE(e2e::WaitFor([&] {
    return agent->Stderr().find("Stopping runner") != std::string::npos;
  })) << agent->Stderr().substr(0, 4000);
  e2e::AppendFile(dir_ / "logs/extra.log", "extra two\n");
  e2e::AppendFile(dir_ / "logs/always.log", "marker\n");
  ASSERT_TRUE(e2e::WaitFor([&] { return Has("marker"); }));
  EXPECT_FALSE(Has("extra two"));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

TEST_F(RuntimeTest, StatsEndpointAnswersWhileShipping) {
  const int port = FreePort();
  WriteConfig("kestrup.inputs:\n" + Input("*.log") +
              "http.enabled: true\nhttp.port: " + std::to_string(port) + "\n");
  e2e::WriteFile(dir_ / "logs/s.log", "one\ntwo\n");
  auto agent = StartAgent();
  auto acked = [&]() -> int64_t {
    auto j = nlohmann::json::parse(HttpGet(port, "/stats"), nullptr, false);
    if (!j.is_object()) return -1;
    return j["libtorva"]["output"]["events"].value("acked", int64_t{-1});
  };
  ASSERT_TRUE(e2e::WaitFor([&] { return acked() >= 2; })) << HttpGet(port, "/stats");
  e2e::AppendFile(dir_ / "logs/s.log", "three\nfour\nfive\n");
  EXPECT_TRUE(e2e::WaitFor([&] { return acked() >= 5; })) << HttpGet(port, "/stats");
  auto info = nlohmann::json::parse(HttpGet(port, "/"), nullptr, false);
  EXPECT_EQ(info.value("torva", ""), "kestrup") << info.dump();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

}  // namespace
