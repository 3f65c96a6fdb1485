// The Redis output on the real program against a real redis-server: a whole file lands in a list
// or reaches a channel's subscriber, and a server that refuses writes and then restarts in the
// middle of shipping loses nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "libtorva/common/redis/testing.h"
#include "libtorva/common/transport/conn.h"
#include "tests/e2e/support/agent_test.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using torva::common::redis::Reply;
using torva::common::redis::testing::RedisServer;

constexpr int kLines = 100000;

class RedisOutputTest : public e2e::AgentTest {
 protected:
  void WriteLines() {
    std::string lines;
    lines.reserve(kLines * 40);
    for (int i = 0; i < kLines; ++i)
      lines += json{{"n", i}, {"msg", "line " + std::to_string(i)}}.dump() + "\n";
    e2e::WriteFile(log("a.log"), lines);
  }
  void WriteOutput(const RedisServer& server, const std::string& keys) {
    ConfigOptions options;
    options.output_yaml = "output.redis:\n  hosts: ['" + server.address() + "']\n" + keys;
    WriteConfig(LogInput("*.log", "    close_eof: true\n    json.keys_under_root: false\n"), "",
                options);
  }
  // How often each line number is among the documents.
  static std::vector<int> Arrivals(const std::vector<std::string>& documents) {
    std::vector<int> seen(kLines, 0);
    for (const std::string& d : documents) {
      const int n = json::parse(d)["json"]["n"].get<int>();
      if (n >= 0 && n < kLines) ++seen[n];
    }
    return seen;
  }
  // The whole list, read in ranges of a thousand: the test's reply parser starts a reply anew
  // whenever more of it arrives, so one reply of the whole list would take minutes.
  static std::vector<std::string> List(RedisServer& server, const std::string& key) {
    constexpr int kRange = 1000;
    std::vector<std::string> out;
    for (int start = 0;; start += kRange) {
      auto r = server.Command(
          {"LRANGE", key, std::to_string(start), std::to_string(start + kRange - 1)});
      EXPECT_TRUE(r.ok()) << r.status().message();
      if (!r.ok() || r->elements.empty()) break;
      for (const Reply& e : r->elements) out.push_back(e.text);
    }
    return out;
  }
};

TEST_F(RedisOutputTest, AFileLandsInAList) {
  RedisServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  WriteLines();
  WriteOutput(server, "  key: shipped\n");
  std::string out, err;
  ASSERT_EQ(Skarvel({"run", "--once", "-e"}, &out, &err), 0)
      << err.substr(err.size() > 6000 ? err.size() - 6000 : 0);

  EXPECT_EQ(server.Command({"LLEN", "shipped"})->integer, kLines);
  const std::vector<std::string> docs = List(server, "shipped");
  ASSERT_EQ(docs.size(), static_cast<size_t>(kLines));
  for (int i : {0, 1, kLines / 2, kLines - 1}) {
    const json doc = json::parse(docs[i]);
    EXPECT_EQ(doc["json"]["n"], i);
    EXPECT_EQ(doc["json"]["msg"], "line " + std::to_string(i));
    EXPECT_EQ(doc["@metadata"]["torva"], "kestrup");
  }
  const std::vector<int> seen = Arrivals(docs);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kLines) << "each line exactly once";
}

TEST_F(RedisOutputTest, AChannelSubscriberGetsEveryLine) {
  RedisServer server("client-output-buffer-limit pubsub 0 0 0\n");
  ASSERT_TRUE(server.Start()) << server.error();
  auto sub = torva::common::transport::Conn::Dial("tcp", server.address(), 10s);
  ASSERT_TRUE(sub.ok()) << sub.status().message();
  std::string subscribe;
  torva::common::redis::AppendCommand(&subscribe, {"SUBSCRIBE", "lines"});
  ASSERT_TRUE((*sub)->Write(subscribe, 10s).ok());

  // Reads until every line came or nothing came for a while.
  std::vector<std::string> messages;
  bool subscribed = false;
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    torva::common::redis::ReplyParser parser;
    while (static_cast<int>(messages.size()) < kLines) {
      auto next = parser.Next();
      if (!next.ok()) break;
      if (next->has_value()) {
        const Reply& r = **next;
        if (r.elements.size() == 3 && r.elements[0].text == "message") {
          messages.push_back(r.elements[2].text);
        } else if (!r.elements.empty() && r.elements[0].text == "subscribe") {
          subscribed = true;
        }
        continue;
      }
      char* room = parser.Prepare(64 * 1024);
      auto n = (*sub)->Read(room, 64 * 1024, 30s);
      if (!n.ok() || *n == 0) break;
      parser.Commit(*n);
    }
    reading = false;
  });
  // The subscription must stand before the first line goes out.
  ASSERT_TRUE(e2e::WaitFor(
      [&] {
        return server.Command({"PUBSUB", "NUMSUB", "lines"})->elements.at(1).integer == 1;
      },
      10s));

  WriteLines();
  WriteOutput(server, "  datatype: channel\n  key: lines\n");
  std::string out, err;
  const int status = Skarvel({"run", "--once", "-e"}, &out, &err);
  EXPECT_TRUE(e2e::WaitFor([&] { return !reading; }, 60s));
  (*sub)->Interrupt();
  reader.join();
  ASSERT_EQ(status, 0) << err.substr(err.size() > 6000 ? err.size() - 6000 : 0);
  EXPECT_TRUE(subscribed);
  ASSERT_EQ(messages.size(), static_cast<size_t>(kLines));
  const std::vector<int> seen = Arrivals(messages);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kLines) << "each line exactly once";
  EXPECT_EQ(json::parse(messages[0])["json"]["n"], 0) << "in order";
  EXPECT_EQ(json::parse(messages[kLines - 1])["json"]["n"], kLines - 1) << "in order";
}

TEST_F(RedisOutputTest, ARestartInTheMiddleOfShippingLosesNothing) {
  // A server that keeps what it took across the restart, and runs out of memory part-way: the
  // agent is then stuck in the middle of the file, whatever the speed of this machine.
  RedisServer server(
      "appendonly yes\nappendfsync always\nmaxmemory 3mb\nmaxmemory-policy noeviction\n");
  ASSERT_TRUE(server.Start()) << server.error();
  WriteLines();
  WriteOutput(server,
              "  key: shipped\n"
              "  bulk_max_size: 200\n"
              "  backoff.init: 50ms\n"
              "  backoff.max: 400ms\n");
  auto agent = StartAgent({"--once"});

  ASSERT_TRUE(e2e::WaitFor(
      [&] { return agent->Stderr().find("OOM command not allowed") != std::string::npos; }, 60s))
      << ErrTail(*agent);
  const int64_t before = server.Command({"LLEN", "shipped"})->integer;
  EXPECT_GT(before, 0);
  EXPECT_LT(before, kLines);

  server.Stop();
  // The agent finds the server gone and keeps trying, waiting between its attempts.
  ASSERT_TRUE(e2e::WaitFor(
      [&] {
        return agent->Stderr().find("Attempting to reconnect to redis(tcp://" + server.address() +
                                    ") with 3 reconnect attempt(s)") != std::string::npos;
      },
      60s))
      << ErrTail(*agent);
  ASSERT_TRUE(server.Start()) << server.error();
  // A restarted server answers LOADING until it has read its append-only file back.
  EXPECT_TRUE(e2e::WaitFor(
      [&] {
        auto len = server.Command({"LLEN", "shipped"});
        return len.ok() && len->integer == before;
      },
      60s))
      << "the server kept its list";
  ASSERT_TRUE(server.Command({"CONFIG", "SET", "maxmemory", "0"}).ok());

  ASSERT_EQ(agent->Wait(120s), 0) << ErrTail(*agent);
  const std::string err = agent->Stderr();
  EXPECT_NE(err.find("Failed to RPUSH to redis list with: OOM"), std::string::npos);
  EXPECT_NE(err.find("Failed to connect to redis(tcp://"), std::string::npos);

  const std::vector<std::string> docs = List(server, "shipped");
  const std::vector<int> seen = Arrivals(docs);
  int missing = 0, duplicates = 0;
  for (int count : seen) {
    missing += count == 0 ? 1 : 0;
    duplicates += count > 1 ? count - 1 : 0;
  }
  EXPECT_EQ(missing, 0);
  // Only a batch in flight when the server went down can come twice.
  EXPECT_LE(duplicates, 200);
  std::printf("redis restart e2e: %zu documents, %d duplicates, %lld before the restart\n",
              docs.size(), duplicates, static_cast<long long>(before));
}

}  // namespace
