#include "libtorva/processors/dns/resolver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "libtorva/monitoring/snapshot.h"
#include "libtorva/processors/dns/testing/responder.h"
#include "platform/testing/temp_dir.h"

namespace torva::processors::dns {
namespace {

using namespace std::chrono_literals;
using testing::DnsResponder;

constexpr char kLocal[] = "1.0.0.127.in-addr.arpa";

// A port on which nothing listens: refused at once.
std::string ClosedServer() {
  // The address text is built before `gone` is destroyed, which closes the socket and leaves the
  // port without a listener.
  DnsResponder gone;
  return gone.address();
}

class ResolverTest : public ::testing::Test {
 protected:
  // Gives each resolver a fresh registry, so its counts start at zero and Stat reads those of the
  // latest one. A failed construction is recorded and yields null.
  std::unique_ptr<Resolver> Make(std::vector<std::string> servers,
                                 std::chrono::nanoseconds timeout = 2s) {
    metrics_ = std::make_shared<monitoring::Registry>();
    auto r = Resolver::New(std::move(servers), timeout, metrics_);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? std::move(*r) : nullptr;
  }
  int64_t Stat(const std::string& path) {
    return monitoring::CollectFlatSnapshot(*metrics_, monitoring::Mode::kFull).ints[path];
  }
  std::shared_ptr<monitoring::Registry> metrics_ = std::make_shared<monitoring::Registry>();
};

TEST_F(ResolverTest, AnswersAndResponseCodes) {
  DnsResponder server;
  server.Set(kLocal, DnsResponder::Ptr("localhost.", 300));
  server.Set("2.0.0.10.in-addr.arpa", DnsResponder::Rcode(3));
  server.Set("3.0.0.10.in-addr.arpa", DnsResponder::Rcode(2));
  server.Set("4.0.0.10.in-addr.arpa", DnsResponder::Rcode(12));
  server.Set("5.0.0.10.in-addr.arpa", DnsResponder::NoPtr());
  // Would answer any name, so a query wrongly passed on would show in its count.
  DnsResponder next(DnsResponder::Ptr("never.", 1));
  auto r = Make({server.address(), next.address()});
  ASSERT_NE(r, nullptr);
  struct Case {
    std::string address;
    std::string want;  // host/ttl, or "ERR:" and the message
  };
  const std::string s = server.address();
  const Case cases[] = {
      {"127.0.0.1", "localhost/300"},
      {"10.0.0.2", "ERR:dns: nameserver " + s + " returned NXDOMAIN"},
      {"10.0.0.3", "ERR:dns: nameserver " + s + " returned SERVFAIL"},
      {"10.0.0.4", "ERR:dns: nameserver " + s + " returned response code 12"},
      {"10.0.0.5", "ERR:dns: no PTR record was found in the response"},
      {"not-an-ip", "ERR:unrecognized address: not-an-ip"},
  };
  for (const Case& c : cases) {
    auto got = r->LookupPtr(c.address);
    EXPECT_EQ(
        got.ok() ? got->host + "/" + std::to_string(got->ttl) : "ERR:" + got.status().message(),
        c.want)
        << c.address;
  }
  // A server that answers ends the lookup, whatever its answer: the second is never asked.
  EXPECT_EQ(next.queries(), 0);
  // Six cases but five queries: "not-an-ip" fails before anything is sent. All five count as
  // successes, since an error code is still an answer.
  EXPECT_EQ(server.queries(), 5);
  EXPECT_EQ(Stat("127_0_0_1.success"), 5);
  EXPECT_EQ(Stat("127_0_0_1.failure"), 0);
  EXPECT_EQ(Stat("127_0_0_1.response.ptr.count"), 5);
  EXPECT_GT(Stat("127_0_0_1.response.ptr.max"), 0);
}

TEST_F(ResolverTest, ServersThatDoNotAnswerAreSkippedInOrder) {
  DnsResponder silent;
  DnsResponder answering(DnsResponder::Ptr("found.example.", 60));
  const std::string refused = ClosedServer();
  auto r = Make({silent.address(), refused, answering.address()}, 200ms);
  ASSERT_NE(r, nullptr);
  const auto start = std::chrono::steady_clock::now();
  auto got = r->LookupPtr("127.0.0.1");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->host, "found.example");
  EXPECT_EQ(silent.queries(), 1);
  EXPECT_EQ(answering.queries(), 1);
  // The bound sits 10 ms below the configured 200 ms, which leaves room for timer rounding.
  EXPECT_GE(took, 190ms);  // the silent server's time-out
  // All three servers share the host 127.0.0.1 and so its counters.
  EXPECT_EQ(Stat("127_0_0_1.failure"), 2);
  EXPECT_EQ(Stat("127_0_0_1.success"), 1);
  // Only the answered exchange adds a round-trip time; the time-out and the refusal do not.
  EXPECT_EQ(Stat("127_0_0_1.response.ptr.count"), 1);

  // When no server answers the last error comes back.
  auto none = Make({silent.address()}, 100ms);
  auto failed = none->LookupPtr("127.0.0.1");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().code(), platform::Code::kTimeout);
  EXPECT_NE(failed.status().message().find(silent.address()), std::string::npos);
}

TEST_F(ResolverTest, ServerListsAndTheirErrors) {
  platform::testing::TempDir dir;
  const std::string conf = dir.path() + "/resolv.conf";
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before New reads it.
  std::ofstream(conf) << "# local\nsearch example\nnameserver 10.0.0.1\nnameserver [::1]:5353\n";
  auto from_file = Resolver::New({}, 0s, metrics_, conf);
  ASSERT_TRUE(from_file.ok()) << from_file.status().message();
  EXPECT_EQ((*from_file)->servers(), (std::vector<std::string>{"10.0.0.1:53", "[::1]:5353"}));
  EXPECT_EQ((*from_file)->timeout(), 500ms);

  struct Case {
    std::vector<std::string> servers;
    std::string conf;
    std::string error;
  };
  // Where servers are given, `conf` names a usable file, so New would wrongly succeed if it read
  // that instead. The last case shows that one bad entry fails the whole list.
  const Case cases[] = {
      {{}, dir.path() + "/missing", "no dns servers configured"},
      {{}, "/dev/null", "no dns servers configured"},
      {{"::1"}, conf, "address ::1: too many colons in address"},
      {{"10.0.0.1:x"}, conf, "invalid port in nameserver 10.0.0.1:x"},
      {{"10.0.0.1", "[::1"}, conf, "address [::1: missing ']' in address"},
  };
  for (const Case& c : cases) {
    auto r = Resolver::New(c.servers, 0s, metrics_, c.conf);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.status().message(), c.error);
  }
}

TEST_F(ResolverTest, ConcurrentLookupsEachGetTheirAnswer) {
  DnsResponder server;
  for (int i = 0; i < 8; ++i) {
    server.Set(std::to_string(i) + ".0.0.10.in-addr.arpa",
               DnsResponder::Ptr("h" + std::to_string(i) + ".", 10));
  }
  auto r = Make({server.address()});
  std::vector<std::jthread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Shifts each thread by one name, so lookups running together tend to ask for different
        // names and a swapped answer is noticed: thread 3 at step 7 asks for 10.0.0.2.
        const int n = (t + i) % 8;
        auto got = r->LookupPtr("10.0.0." + std::to_string(n));
        if (!got.ok() || got->host != "h" + std::to_string(n)) ++wrong;
      }
    });
  }
  // Destroying a jthread joins it, so `wrong` and the query count are final below.
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
  // 4 threads times 50 lookups, one query each; a retry would push the count above 200.
  EXPECT_EQ(server.queries(), 200);
}

}  // namespace
}  // namespace torva::processors::dns
