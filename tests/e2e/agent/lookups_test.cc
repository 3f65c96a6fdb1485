// The real agent running the script and dns processors on shipped lines: a script that adds a
// field, one that throws, one that loops until its time-out, and reverse lookups through a DNS
// server started by the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "libtorva/processors/dns/testing/responder.h"
#include "tests/e2e/support/agent_test.h"

namespace {

using torva::processors::dns::testing::DnsResponder;

// CPU seconds (user and system) the process has used so far.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class LookupsTest : public e2e::AgentTest {};

TEST_F(LookupsTest, ScriptsAddFieldsTagExceptionsAndAreInterruptedAtTheirTimeout) {
  WriteConfig(LogInput("*.log"),
              "processors:\n"
              "  - script:\n"
              "      lang: javascript\n"
              "      tag: e2e\n"
              "      timeout: 200ms\n"
              "      source: |\n"
              "        function process(evt) {\n"
              "          var m = evt.Get('message');\n"
              "          if (m === 'throw') throw new Error('thrown on purpose');\n"
              "          if (m === 'loop') { while (true) { try { for (;;) {} } catch (e) {} } }\n"
              "          evt.Put('scripted', m.length);\n"
              "        }\n");
  e2e::WriteFile(log("a.log"), "add\nthrow\nloop\nafter one\nafter two\n");
  auto agent = StartAgent();
  AwaitCount(5);
  const double cpu = CpuSeconds(agent->pid());
  Stop(agent);
  ExpectEachOnce(Collected(), "add\nthrow\nloop\nafter one\nafter two\n");
  int checked = 0;
  for (const nlohmann::json& e : Events()) {
    const std::string m = e.value("message", "");
    if (m == "add" || m == "after one" || m == "after two") {
      EXPECT_EQ(e.value("scripted", -1), static_cast<int>(m.size())) << e.dump();
      EXPECT_FALSE(e.contains("tags")) << e.dump();
      ++checked;
    } else {
      ASSERT_TRUE(e.contains("tags")) << e.dump();
      EXPECT_EQ(e["tags"], nlohmann::json::array({"_js_exception"})) << e.dump();
      EXPECT_EQ(e["error"]["message"], m == "throw" ? "Error: thrown on purpose"
                                                    : "javascript processor execution timeout")
          << e.dump();
      EXPECT_FALSE(e.contains("scripted")) << e.dump();
      ++checked;
    }
  }
  EXPECT_EQ(checked, 5);
  // The endless loop costs its time-out (0.2 s) and no more: the whole run, start-up included,
  // takes about 0.25 s of CPU here; the bound leaves room for a slow machine.
  EXPECT_LT(cpu, 2.0);
}

TEST_F(LookupsTest, DnsResolvesThroughALocalServer) {
  DnsResponder server;
  server.Set("1.0.0.127.in-addr.arpa", DnsResponder::Ptr("localhost.", 300));
  server.Set("2.0.0.10.in-addr.arpa", DnsResponder::Ptr("ten-two.example.", 300));
  server.Set("9.0.0.10.in-addr.arpa", DnsResponder::Rcode(3));
  WriteConfig(LogInput("*.log"),
              "processors:\n"
              "  - dns:\n"
              "      type: reverse\n"
              "      action: replace\n"
              "      fields: {message: resolved}\n"
              "      nameservers: ['" +
                  server.address() +
                  "']\n"
                  "      tag_on_failure: [dns_failed]\n");
  e2e::WriteFile(log("a.log"), "127.0.0.1\n10.0.0.2\n10.0.0.9\n127.0.0.1\n");
  auto agent = StartAgent();
  AwaitCount(4);
  Stop(agent);
  int localhost = 0, ten = 0, failed = 0;
  for (const nlohmann::json& e : Events()) {
    const std::string m = e.value("message", "");
    if (m == "127.0.0.1") {
      EXPECT_EQ(e.value("resolved", ""), "localhost") << e.dump();
      ++localhost;
    } else if (m == "10.0.0.2") {
      EXPECT_EQ(e.value("resolved", ""), "ten-two.example") << e.dump();
      ++ten;
    } else {
      EXPECT_FALSE(e.contains("resolved")) << e.dump();
      EXPECT_EQ(e["tags"], nlohmann::json::array({"dns_failed"})) << e.dump();
      ++failed;
    }
  }
  EXPECT_EQ(localhost, 2);
  EXPECT_EQ(ten, 1);
  EXPECT_EQ(failed, 1);
  // The second 127.0.0.1 came from the cache.
  EXPECT_EQ(server.queries("1.0.0.127.in-addr.arpa"), 1);
}

}  // namespace
