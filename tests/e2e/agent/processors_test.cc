// Plain-text access logs parsed by the processor chain on the real agent: dissect splits the line,
// convert types the parts, timestamp parses the request time into an instant, fingerprint hashes
// chosen fields. The expected hash is computed independently, by Python's hashlib.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/support/agent_test.h"

namespace {

// Runs the agent once over two fixed access log lines and checks every field the processor chain
// derives from them. The test writes the config and the log, starts the agent, waits for two
// events, stops it, and then compares the collected events by index with a table of wanted values.
// Processor order matters, since convert, timestamp and fingerprint all read fields that dissect
// creates under web. The wanted fingerprint comes from PythonSha256, so the agent's hashing is
// checked against a separate implementation.
class ProcessorsTest : public e2e::AgentTest {};

// The sha256 hex digest that Python's hashlib gives for `text`.
std::string PythonSha256(const std::string& text) {
  // The text goes inside single quotes in a shell command, which keeps its "|" characters literal.
  // It must therefore hold no single quote itself.
  const std::string cmd =
      "python3 -c 'import hashlib,sys; "
      "print(hashlib.sha256(sys.argv[1].encode()).hexdigest())' '" +
      text + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  // A sha256 digest is 64 hex characters, so it fits with its newline and terminator. When nothing
  // is read the result is empty, which the caller's length check catches.
  char buf[128] = {};
  std::string out = fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(ProcessorsTest, AccessLogIsDissectedTypedTimedAndFingerprinted) {
  WriteConfig(LogInput("access.log"),
              "processors:\n"
              "  - dissect:\n"
              "      tokenizer: '%{client.ip} - %{user.name} [%{ts}] \"%{http.method} "
              "%{url.path} HTTP/%{http.version}\" %{http.status} %{http.bytes} %{http.seconds}'\n"
              "      field: message\n"
              "      target_prefix: web\n"
              "  - convert:\n"
              "      fields:\n"
              "        - {from: web.http.status, type: integer}\n"
              "        - {from: web.http.bytes, type: long}\n"
              "        - {from: web.http.seconds, type: double}\n"
              "  - timestamp:\n"
              "      field: web.ts\n"
              "      target_field: web.time\n"
              "      layouts: ['02/Jan/2006:15:04:05 -0700']\n"
              "      test: ['10/Oct/2026:13:55:36 +0200']\n"
              "  - fingerprint:\n"
              "      fields: [web.user.name, web.client.ip, web.http.status]\n"
              "      method: sha256\n");
  // The second line is the last second of the year at five hours behind UTC, so its instant falls
  // in the next year.
  e2e::WriteFile(log("access.log"),
                 "203.0.113.9 - alice [10/Oct/2026:13:55:36 +0200] \"GET /index.html HTTP/1.1\" "
                 "200 2326 0.042\n"
                 "198.51.100.7 - bob [31/Dec/2026:23:59:59 -0500] \"POST /api/v1/orders HTTP/2.0\" "
                 "503 17 1.5\n");
  auto agent = StartAgent();
  AwaitCount(2);
  Stop(agent);

  // Timestamps are the log times moved to UTC: 13:55:36 +0200 becomes 11:55:36Z, and 23:59:59
  // -0500 on 31 December becomes 04:59:59Z on 1 January.
  struct Want {
    const char* ip;
    const char* user;
    const char* method;
    const char* path;
    int status;
    int64_t bytes;
    double seconds;
    const char* timestamp;
  } want[] = {
      {"203.0.113.9", "alice", "GET", "/index.html", 200, 2326, 0.042, "2026-10-10T11:55:36.000Z"},
      {"198.51.100.7", "bob", "POST", "/api/v1/orders", 503, 17, 1.5, "2027-01-01T04:59:59.000Z"},
  };
  const auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const nlohmann::json& e = events[i];
    const Want& w = want[i];
    SCOPED_TRACE(e.dump());
    ASSERT_TRUE(e.contains("web"));
    const nlohmann::json& web = e["web"];
    // Operator[] on a const json must not be given a missing key, so the presence of each part is
    // asserted before it is indexed.
    for (const char* part : {"client", "user", "http", "url"})
      ASSERT_TRUE(web.contains(part)) << part;
    EXPECT_EQ(web["client"]["ip"], w.ip);
    EXPECT_EQ(web["user"]["name"], w.user);
    EXPECT_EQ(web["http"]["method"], w.method);
    EXPECT_EQ(web["url"]["path"], w.path);
    // The JSON type is asserted before get, because get<int> throws on a string, and a string here
    // would mean convert had not taken effect.
    ASSERT_TRUE(web["http"]["status"].is_number_integer());
    EXPECT_EQ(web["http"]["status"].get<int>(), w.status);
    ASSERT_TRUE(web["http"]["bytes"].is_number_integer());
    EXPECT_EQ(web["http"]["bytes"].get<int64_t>(), w.bytes);
    ASSERT_TRUE(web["http"]["seconds"].is_number_float());
    EXPECT_DOUBLE_EQ(web["http"]["seconds"].get<double>(), w.seconds);
    // The collector sees fields only, so the instant goes to a field rather than @timestamp.
    EXPECT_EQ(web.value("time", ""), w.timestamp);
    // Fields in ascending order, each as "|name|value", and a closing "|".
    const std::string hashed = "|web.client.ip|" + std::string(w.ip) + "|web.http.status|" +
                               std::to_string(w.status) + "|web.user.name|" + w.user + "|";
    const std::string expected = PythonSha256(hashed);
    ASSERT_EQ(expected.size(), 64u) << "python3 hashlib did not answer";
    ASSERT_TRUE(e.contains("fingerprint"));
    EXPECT_EQ(e["fingerprint"], expected);
  }
}

}  // namespace
