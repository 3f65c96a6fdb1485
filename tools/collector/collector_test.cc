/*
 * Runs a real Collector on a loopback port and compares what the client is answered, what lands in
 * the output file and what the counters say. Each fixture test calls Start first, sends hand-built
 * requests through RawClient with bodies from Gzip, then reads the file back with Events. The file
 * can be read right after a 200 because the collector writes a batch before answering it.
 */
#include "tools/collector/collector.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace tools::collector {
namespace {

namespace fs = std::filesystem;

// Compresses in a single deflate call: deflateBound gives the worst-case size, so Z_FINISH has
// room to complete, and the string is then cut to total_out.
std::string Gzip(std::string_view text) {
  z_stream zs{};
  // Window bits of 15 plus 16 make zlib write a gzip header and trailer instead of its own
  // wrapper; GzipDecoder rejects a body that does not start with the gzip magic bytes.
  deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A blocking HTTP/1.1 client on one connection, enough to drive the collector byte for byte.
class RawClient {
 public:
  // A failed connect is only remembered in connected_; Request then returns 0, the same value as
  // for a connection that ended without an answer.
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }

  // Sends a request and returns the answer's status (0 when the connection ended without one).
  int Request(const std::string& method, const std::string& path,
              const std::map<std::string, std::string>& headers, std::string_view body,
              bool chunked, std::string* answer_body = nullptr) {
    std::string out = method + " " + path + " HTTP/1.1\r\nHost: x\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    if (chunked) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      // A body of 2500 bytes goes out as chunks of 3e8, 3e8 and 1f4 (hex). The ";ext=1" suffix
      // makes the server cope with chunk extensions too. An empty body sends just the final "0"
      // chunk.
      for (size_t at = 0; at < body.size(); at += 1000) {  // several chunks
        std::string_view piece = body.substr(at, 1000);
        char size[32];
        std::snprintf(size, sizeof size, "%zx;ext=1\r\n", piece.size());
        out += size;
        out += piece;
        out += "\r\n";
      }
      out += "0\r\n\r\n";
    } else {
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      out += body;
    }
    // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return;
    // without it SIGPIPE would end the whole test process.
    if (!connected_ || ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) < 0) return 0;
    return ReadAnswer(answer_body);
  }

 private:
  // Bytes are gathered in a local string, so anything received past this answer is lost. That is
  // fine only while the caller waits for each answer before sending the next request.
  int ReadAnswer(std::string* answer_body) {
    std::string in;
    char buf[4096];
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      in.append(buf, n);
    }
    // "HTTP/1.1 " is nine characters long, so the status digits begin at offset 9.
    int status = std::atoi(in.c_str() + 9);
    size_t length = 0;
    size_t cl = in.find("Content-Length: ");
    // The position check keeps the same text inside a body from being taken for the header.
    // Without the header the length stays 0 and the body counts as empty.
    if (cl != std::string::npos && cl < head_end) length = std::stoul(in.substr(cl + 16));
    while (in.size() < head_end + 4 + length) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      in.append(buf, n);
    }
    if (answer_body) *answer_body = in.substr(head_end + 4, length);
    return status;
  }

  int fd_;
  bool connected_ = false;
};

class CollectorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (collector_) collector_->Stop();
  }

  void Start(CollectorOptions o = {}) {
    // An empty app_id would let any non-empty App_id through, so a fixed one is filled in to match
    // Ids. The output is replaced whatever the caller passed, because Events reads that one file.
    if (o.app_id.empty()) o.app_id = "app";
    o.output = dir_ / "events.ndjson";
    auto c = Collector::Start(o);
    ASSERT_TRUE(c.ok()) << c.status().message();
    collector_ = std::move(*c);
  }

  std::vector<std::string> Events() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "events.ndjson");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  std::map<std::string, std::string> Ids() const { return {{"App_id", "app"}, {"Token", ""}}; }

  // Declared before collector_ so that it is destroyed after it: the directory outlives the
  // collector writing into it.
  platform::testing::TempDir dir_{"collector_test"};
  std::unique_ptr<Collector> collector_;
};

TEST_F(CollectorTest, AcceptsChunkedAndSizedBodiesOnOneConnection) {
  Start();
  RawClient client(collector_->port());
  // The spaces and the newline show that elements are re-serialised compactly, while json_bytes
  // still counts the text as sent, whitespace included.
  std::string batch = "[{\"a\": 1}, \"two\",\n 3]";
  for (bool chunked : {true, false}) {
    EXPECT_EQ(client.Request("POST", "/", Ids(), Gzip(batch), chunked), 200) << chunked;
  }
  std::vector<std::string> want = {"{\"a\":1}", "\"two\"", "3", "{\"a\":1}", "\"two\"", "3"};
  EXPECT_EQ(Events(), want);
  CollectorStats s = collector_->Stats();
  EXPECT_EQ(s.connections, 1u);
  EXPECT_EQ(s.accepted, 2u);
  EXPECT_EQ(s.events, 6u);
  EXPECT_EQ(s.json_bytes, 2 * batch.size());
}

TEST_F(CollectorTest, RefusesBadBatchesAndKeepsNothingOfThem) {
  CollectorOptions o;
  o.token = "secret";
  // The "too large" row unpacks to 2004 bytes but compresses to far fewer, so it is the
  // decompressed size that has to trip this limit.
  o.max_body = 1000;
  Start(o);
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    std::string body;
    int want;
  };
  const std::map<std::string, std::string> good = {{"App_id", "app"}, {"Token", "secret"}};
  // Each row but the last breaks one thing. Cutting the gzip at 12 bytes leaves the 10-byte header
  // whole, so that row fails in decompression and not at the magic-byte check. The good row comes
  // last to show that nothing carries over from the refused ones.
  const std::vector<Case> cases = {
      {"no App_id", {{"Token", "secret"}}, Gzip("[1]"), 403},
      {"other App_id", {{"App_id", "else"}, {"Token", "secret"}}, Gzip("[1]"), 403},
      {"no Token", {{"App_id", "app"}}, Gzip("[1]"), 401},
      {"wrong Token", {{"App_id", "app"}, {"Token", "secreT"}}, Gzip("[1]"), 401},
      {"plain body", good, "[1]", 400},
      {"truncated gzip", good, Gzip("[1,2,3]").substr(0, 12), 400},
      {"not JSON", good, Gzip("[1,"), 400},
      {"not an array", good, Gzip("{\"a\":1}"), 400},
      {"too large", good, Gzip("[\"" + std::string(2000, 'x') + "\"]"), 400},
      {"fine", good, Gzip("[1]"), 200},
  };
  RawClient client(collector_->port());  // refusals keep the connection usable
  for (const Case& c : cases) {
    EXPECT_EQ(client.Request("POST", "/logs", c.headers, c.body, true), c.want) << c.name;
  }
  EXPECT_EQ(Events(), std::vector<std::string>{"1"});
  EXPECT_EQ(collector_->Stats().refused, cases.size() - 1);
}

TEST_F(CollectorTest, ControlEndpointSetsFaultsAndStatsCountThem) {
  Start();
  RawClient client(collector_->port());
  std::string answer;
  ASSERT_EQ(client.Request("POST", "/control", {}, R"({"status":500,"count":2})", false, &answer),
            200);
  // A rejected control body must leave the rule set before it in force, which the two 500 answers
  // below confirm.
  EXPECT_EQ(client.Request("POST", "/control", {}, R"({"status":42})", false), 400);
  std::vector<int> got;
  for (int i = 0; i < 3; ++i)
    got.push_back(client.Request("POST", "/", Ids(), Gzip("[1,2]"), true));
  // The count of 2 is used up by the first two batches and the third is kept, giving its two
  // elements as lines. Control and stats requests do not add to the request counter, hence 3.
  EXPECT_EQ(got, (std::vector<int>{500, 500, 200}));
  ASSERT_EQ(client.Request("GET", "/stats", {}, "", false, &answer), 200);
  auto stats = nlohmann::json::parse(answer);
  EXPECT_EQ(stats["requests"], 3);
  EXPECT_EQ(stats["refused"], 2);
  EXPECT_EQ(stats["accepted"], 1);
  EXPECT_EQ(stats["events"], 2);
  EXPECT_EQ(stats["connections"], 1);
  EXPECT_EQ(Events().size(), 2u);
}

TEST_F(CollectorTest, CloseFaultDropsTheConnectionWithoutAnAnswer) {
  CollectorOptions o;
  o.faults.fault.close = true;
  // The count has to be set along with the fault, since a rule whose count is 0 has no effect.
  o.faults.count = 1;
  Start(o);
  {
    RawClient client(collector_->port());
    EXPECT_EQ(client.Request("POST", "/", Ids(), Gzip("[1]"), false), 0);
  }
  // A new connection is needed because the fault dropped the first one; the rule's single use is
  // spent, so this batch is accepted.
  RawClient again(collector_->port());
  EXPECT_EQ(again.Request("POST", "/", Ids(), Gzip("[2]"), false), 200);
  EXPECT_EQ(Events(), std::vector<std::string>{"2"});
  EXPECT_EQ(collector_->Stats().aborted, 1u);
}

TEST_F(CollectorTest, StopEndsAStalledAnswerAtOnce) {
  CollectorOptions o;
  o.faults.fault.stall = std::chrono::hours(1);
  o.faults.count = FaultRule::kAlways;
  Start(o);
  // Starts at -1 to tell "not finished" from the 0 that Request returns for a dropped connection.
  // It is read only after join, so the two threads do not race on it.
  int status = -1;
  std::thread sender([&] {
    RawClient client(collector_->port());
    status = client.Request("POST", "/", Ids(), Gzip("[1]"), false);
  });
  while (collector_->Stats().json_bytes == 0) std::this_thread::yield();  // body read: stalling
  auto start = std::chrono::steady_clock::now();
  collector_->Stop();
  sender.join();
  // The bound is generous for slow machines yet far below the one-hour stall, so it fails only if
  // Stop waits the stall out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(Events().empty());
}

// Every element is [sender, batch, index], so each run of 300 lines must share one sender and
// batch, with the index going from 0 to 299. Senders may alternate freely, but the batches of one
// sender must appear in order, because it waits for each answer before sending the next.
TEST_F(CollectorTest, ConcurrentBatchesAreWrittenWholeAndInOrder) {
  Start();
  constexpr int kSenders = 6, kBatches = 20, kPerBatch = 300;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      RawClient client(collector_->port());
      for (int b = 0; b < kBatches; ++b) {
        std::string body = "[";
        for (int i = 0; i < kPerBatch; ++i) {
          body += (i ? "," : "") + std::string("[") + std::to_string(s) + "," + std::to_string(b) +
                  "," + std::to_string(i) + "]";
        }
        body += "]";
        // Even batches go chunked and odd ones with a length, so both body readers run side by
        // side.
        EXPECT_EQ(client.Request("POST", "/", {{"App_id", "app"}}, Gzip(body), b % 2 == 0), 200);
      }
    });
  }
  for (auto& t : senders) t.join();
  std::vector<std::string> lines = Events();
  ASSERT_EQ(lines.size(), size_t{kSenders * kBatches * kPerBatch});
  std::map<int, int> next_batch;  // per sender
  // The size assertion above makes the total a multiple of kPerBatch, which keeps at + i within
  // the vector.
  for (size_t at = 0; at < lines.size(); at += kPerBatch) {
    auto first = nlohmann::json::parse(lines[at]);
    int s = first[0], b = first[1];
    // operator[] starts an unseen sender at 0, the number of its first batch.
    EXPECT_EQ(b, next_batch[s]++);
    for (int i = 0; i < kPerBatch; ++i) {
      auto v = nlohmann::json::parse(lines[at + i]);
      ASSERT_EQ(v, nlohmann::json::array({s, b, i})) << "batch split at line " << at + i;
    }
  }
}

TEST(CollectorStartTest, FailsOnUnusableAddressOrOutput) {
  CollectorOptions bad_host;
  bad_host.host = "localhost";  // a name, not an address
  EXPECT_FALSE(Collector::Start(bad_host).ok());
  CollectorOptions bad_output;
  // Opening with O_CREAT makes a missing file but not its parent directory, so the open fails.
  bad_output.output = "/nonexistent-dir/events.ndjson";
  EXPECT_FALSE(Collector::Start(bad_output).ok());
}

}  // namespace
}  // namespace tools::collector
