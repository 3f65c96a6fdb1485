// The pipeline-server output on the real program against the project's own pipeline server
// (tools/ferrowpeer): every line arrives although the server delays, drops connections and takes
// windows only in part, and the only duplicates are events of windows it never acknowledged.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/support/agent_test.h"
#include "tools/ferrowpeer/peer.h"

namespace {

using nlohmann::json;
using tools::ferrowpeer::Fault;
using tools::ferrowpeer::Peer;
using tools::ferrowpeer::PeerOptions;

class FerrowOutputTest : public e2e::AgentTest {
 protected:
  void StartPeer(PeerOptions options) {
    options.keep_documents = true;
    auto p = Peer::Start(std::move(options));
    ASSERT_TRUE(p.ok()) << p.status().message();
    peer_ = std::move(*p);
  }
  void WriteOutput(const std::string& keys) {
    ConfigOptions options;
    options.output_yaml = "output.ferrow:\n  hosts: ['" + peer_->address() + "']\n" + keys;
    WriteConfig(LogInput("*.log", "    close_eof: true\n    json.keys_under_root: false\n"), "",
                options);
  }
  // How often each line number arrived.
  std::vector<int> Arrivals(int lines) const {
    std::vector<int> seen(lines, 0);
    for (const std::string& d : peer_->Documents()) {
      const json doc = json::parse(d);
      const int n = doc["json"]["n"].get<int>();
      if (n >= 0 && n < lines) ++seen[n];
    }
    return seen;
  }

  std::unique_ptr<Peer> peer_;
};

TEST_F(FerrowOutputTest, EveryLineArrivesThroughDropsAndDelays) {
  constexpr int kLines = 100000;
  std::string lines;
  for (int i = 0; i < kLines; ++i)
    lines += json{{"n", i}, {"msg", "line " + std::to_string(i)}}.dump() + "\n";
  e2e::WriteFile(log("a.log"), lines);

  // Faults in the middle of the run: delayed acknowledgements, dropped connections with and
  // without part of the window taken, and a frame that is not an acknowledgement.
  PeerOptions po;
  po.delay = std::chrono::milliseconds(1500);
  po.faults = {{5, Fault::kDelay},       {9, Fault::kDrop},  {14, Fault::kDropPartial},
               {20, Fault::kDelay},      {21, Fault::kDrop}, {27, Fault::kBadFrame},
               {33, Fault::kDropPartial}};
  StartPeer(po);
  WriteOutput(
      "  timeout: 10s\n"
      "  max_retries: -1\n"
      "  backoff.init: 50ms\n"
      "  backoff.max: 500ms\n");

  std::string out, err;
  ASSERT_EQ(Skarvel({"run", "--once", "-e"}, &out, &err), 0)
      << err.substr(err.size() > 6000 ? err.size() - 6000 : 0);

  const std::vector<int> seen = Arrivals(kLines);
  int missing = 0, duplicates = 0;
  for (int count : seen) {
    missing += count == 0 ? 1 : 0;
    duplicates += count > 1 ? count - 1 : 0;
  }
  const auto stats = peer_->Stats();
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(peer_->Documents().size(), static_cast<size_t>(kLines + duplicates));
  // Only windows the server did not acknowledge may come again, and they did (the drops).
  EXPECT_GT(duplicates, 0);
  EXPECT_LE(static_cast<uint64_t>(duplicates), stats.received - stats.acknowledged);
  EXPECT_GE(stats.acknowledged, static_cast<uint64_t>(kLines));
  EXPECT_GE(stats.connections, 5u);  // four drops and the bad frame each cost a connection
  EXPECT_GE(stats.windows, 34u);     // every fault was reached
  EXPECT_NE(err.find("pennrow protocol error"), std::string::npos);
  std::printf("ferrow e2e: %d lines, %d duplicates, %llu connections, %llu windows\n", kLines,
              duplicates, static_cast<unsigned long long>(stats.connections),
              static_cast<unsigned long long>(stats.windows));
}

TEST_F(FerrowOutputTest, BadSettingsStopTheStart) {
  StartPeer({});
  struct Case {
    const char* keys;
    const char* error;
  } cases[] = {
      {"  port: 5044\n", "setting 'output.ferrow.port' has been removed"},
      {"  compression_level: 12\n", "compression level must be within 0 and 9"},
      {"  proxy_url: 'http://proxy:3128'\n", "invalid proxy_url: unsupported scheme 'http'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    WriteOutput(c.keys);
    std::string out, err;
    EXPECT_EQ(Skarvel({"run", "--once", "-e"}, &out, &err), 1);
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
}

}  // namespace
