/*
 * Runs the processor against a local DNS responder and compares whole events, log lines, query
 * counts and metrics. The fixture registers the processor in a registry of its own and loads the
 * responder with two names and two NXDOMAIN answers. Tests that look at single events build a new
 * processor per case, while those on caching and metrics keep one processor, so that its cache
 * carries over between runs. The number of queries the responder saw tells a cache hit from a real
 * lookup.
 */
#include "libtorva/processors/dns/dns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "libtorva/logp/observer.h"
#include "libtorva/monitoring/namespace.h"
#include "libtorva/monitoring/snapshot.h"
#include "libtorva/processors/dns/testing/responder.h"
#include "libtorva/processors/testing/testing.h"

namespace torva::processors::dns {
namespace {

using namespace std::chrono_literals;
using processors::testing::BuildOne;
using processors::testing::EventOf;
using testing::DnsResponder;

class DnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Register(registry_).ok());
    server_.Set("1.0.0.127.in-addr.arpa", DnsResponder::Ptr("localhost.", 300));
    server_.Set("2.0.0.10.in-addr.arpa", DnsResponder::Ptr("two.example.", 300));
    server_.Set("9.0.0.10.in-addr.arpa", DnsResponder::Rcode(3));
    server_.Set("8.0.0.10.in-addr.arpa", DnsResponder::Rcode(3));
  }

  // "dns: {...}" with the responder as the only server and the given keys.
  std::string Yaml(const std::string& keys) const {
    // The address is quoted so that YAML reads it as one string despite its punctuation; `keys` is
    // pasted into the same flow map and has to be written in that style.
    return "dns: {type: reverse, nameservers: ['" + server_.address() + "'], " + keys + "}";
  }

  // The event's fields after one run, or "BUILD:" and the construction error.
  std::string Run(const std::string& yaml, const std::string& in) {
    // A new processor for each call starts with an empty cache, so no case can be answered from an
    // earlier one.
    auto p = BuildOne(registry_, yaml);
    if (!p.ok()) return "BUILD:" + p.status().message();
    RunResult r = (*p)->Run(EventOf(in));
    // Holds for the failing lookups too: they may add tags, but must not put an error on the
    // result.
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    if (!r.event) return "DROPPED";
    return r.event->fields.String();
  }

  Registry registry_;
  DnsResponder server_;
};

// Each case gives the extra settings, the event before and the whole event after, so a field
// written by mistake fails the comparison as well. The expected texts list their keys in
// alphabetical order, which is why "host" comes before "ip" even when it was added later.
TEST_F(DnsTest, WritesHostNamesByAction) {
  struct Case {
    std::string keys, in, want;
  };
  const Case cases[] = {
      {"fields: {ip: host}", R"({"ip":"127.0.0.1"})", R"({"host":"localhost","ip":"127.0.0.1"})"},
      // Nested maps name dotted sources; targets are dotted keys too.
      {"fields: {source: {ip: source.domain}}", R"({"source":{"ip":"10.0.0.2"}})",
       R"({"source":{"domain":"two.example","ip":"10.0.0.2"}})"},
      // append: a string becomes a list, a list of strings grows (the same name may repeat), a
      // number or a list of other values is replaced, null is replaced.
      {"fields: {ip: host}", R"({"host":"a","ip":"127.0.0.1"})",
       R"({"host":["a","localhost"],"ip":"127.0.0.1"})"},
      {"fields: {ip: host}", R"({"host":["a","localhost"],"ip":"127.0.0.1"})",
       R"({"host":["a","localhost","localhost"],"ip":"127.0.0.1"})"},
      {"fields: {ip: host}", R"({"host":5,"ip":"127.0.0.1"})",
       R"({"host":"localhost","ip":"127.0.0.1"})"},
      {"fields: {ip: host}", R"({"host":[1,"a"],"ip":"127.0.0.1"})",
       R"({"host":"localhost","ip":"127.0.0.1"})"},
      {"fields: {ip: host}", R"({"host":null,"ip":"127.0.0.1"})",
       R"({"host":"localhost","ip":"127.0.0.1"})"},
      {"fields: {ip: host}, action: REPLACE", R"({"host":["a"],"ip":"127.0.0.1"})",
       R"({"host":"localhost","ip":"127.0.0.1"})"},
      {"fields: {ip: host}, action: ''", R"({"host":"a","ip":"127.0.0.1"})",
       R"({"host":["a","localhost"],"ip":"127.0.0.1"})"},
      // A number or a missing source is skipped without tag.
      {"fields: {ip: host}, tag_on_failure: [t]", R"({"ip":1270001})", R"({"ip":1270001})"},
      {"fields: {ip: host}, tag_on_failure: [t]", R"({"x":1})", R"({"x":1})"},
      // Failures tag once per event, however many fields fail; others still resolve.
      {"fields: {a: ha, b: hb, c: hc}, tag_on_failure: [dns_failed, t2]",
       R"({"a":"10.0.0.9","b":"10.0.0.8","c":"10.0.0.2","tags":["x"]})",
       R"({"a":"10.0.0.9","b":"10.0.0.8","c":"10.0.0.2","hc":"two.example",)"
       R"("tags":["x","dns_failed","t2"]})"},
      {"fields: {ip: host}", R"({"ip":"10.0.0.9"})", R"({"ip":"10.0.0.9"})"},
      // A target that cannot be written is a failure of that pair.
      {"fields: {ip: host.name}, tag_on_failure: [t]", R"({"host":"x","ip":"127.0.0.1"})",
       R"({"host":"x","ip":"127.0.0.1","tags":["t"]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(Yaml(c.keys), c.in), c.want) << c.keys << " " << c.in;
}

// The "@metadata." prefix has to lead to the event's metadata both when the address is read and
// when the name is written. The address is put into `meta` alone, so a lookup in the ordinary
// fields would find nothing.
TEST_F(DnsTest, MetadataSourcesAndTargets) {
  auto p = BuildOne(registry_, Yaml("fields: {'@metadata.ip': '@metadata.host'}"));
  ASSERT_TRUE(p.ok()) << p.status().message();
  torva::Event e;
  e.meta = common::MapStr{{"ip", "127.0.0.1"}};
  RunResult r = (*p)->Run(std::move(e));
  ASSERT_TRUE(r.event);
  EXPECT_EQ(r.event->meta->String(), R"({"host":"localhost","ip":"127.0.0.1"})");
}

TEST_F(DnsTest, FailuresAreCachedAndLogged) {
  // Observation has to start before the processor is built, because New logs the settings line
  // during construction and the last part of this test looks for it.
  auto logs = logp::ObserveLogs(logp::Level::kDebug, {"processor.dns"});
  auto p = BuildOne(registry_, Yaml("fields: {ip: host}"));
  ASSERT_TRUE(p.ok());
  // Both runs go to the same processor: the first asks the server, the second is answered from the
  // failure cache, which leaves the responder with one query.
  for (int i = 0; i < 2; ++i) (void)(*p)->Run(EventOf(R"({"ip":"10.0.0.9"})"));
  EXPECT_EQ(server_.queries("9.0.0.10.in-addr.arpa"), 1);
  std::vector<std::string> failures;
  for (const auto& e : logs->Entries()) {
    if (e.message.starts_with("DNS processor failed: ")) failures.push_back(e.message);
  }
  // The text is made of three layers: the debug prefix from RunInPlace, the source and address
  // added by Failure, and the cause from the resolver.
  const std::string first =
      "DNS processor failed: reverse lookup of ip value '10.0.0.9' failed: "
      "dns: nameserver " +
      server_.address() + " returned NXDOMAIN";
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0], first);
  // A cached failure is logged again on each event and differs only in its suffix, so the log
  // shows whether the server was really asked.
  EXPECT_EQ(failures[1], first + " (from failure cache)");
  bool config_logged = false;
  for (const auto& e : logs->Entries()) {
    // No cache keys were set, so these are the defaults of CacheConfig: no success TTL, and one
    // minute for failures.
    if (e.message.starts_with("DNS processor config: {CacheConfig:{SuccessCache:{TTL:0s "
                              "InitialCapacity:1000 MaxCapacity:10000} FailureCache:{TTL:1m0s")) {
      config_logged = true;
      EXPECT_EQ(e.logger, "processor.dns");
      EXPECT_TRUE(e.fields.contains("instance_id"));
    }
  }
  EXPECT_TRUE(config_logged);
}

// Answers live for their record's lifetime and failures for the failure TTL, by the clock the
// processor is given; a full cache makes room for a new entry.
TEST_F(DnsTest, CacheLifetimesAndBounds) {
  server_.Set("3.0.0.10.in-addr.arpa", DnsResponder::Ptr("three.", 60));
  auto now = std::chrono::steady_clock::now();
  // Captures `now` by reference, so adding to `now` below moves the processor's time without any
  // waiting. The test calls New itself because the registered constructor takes no clock.
  auto clock = [&now] { return now; };
  auto settings =
      cfg::NewConfigFrom("{type: reverse, nameservers: ['" + server_.address() +
                         "'], fields: {ip: host}, cacheconfig: {failure_cache.ttl: 10s, "
                         "success_cache.capacity: {initial: 1, max: 1}}}");
  ASSERT_TRUE(settings.ok());
  auto p = New(*settings, clock);
  ASSERT_TRUE(p.ok()) << p.status().message();
  auto lookup = [&](const std::string& ip) {
    return (*p)->Run(EventOf(R"({"ip":")" + ip + R"("})")).event->fields.String();
  };
  EXPECT_EQ(lookup("10.0.0.3"), R"({"host":"three","ip":"10.0.0.3"})");
  now += 60s;  // expiry is not before now: still a hit
  lookup("10.0.0.3");
  EXPECT_EQ(server_.queries("3.0.0.10.in-addr.arpa"), 1);
  // Now 61 seconds after the answer with its lifetime of 60, so the entry has expired and the
  // server is asked a second time.
  now += 1s;
  lookup("10.0.0.3");
  EXPECT_EQ(server_.queries("3.0.0.10.in-addr.arpa"), 2);

  // The failure is stored at this moment with a TTL of 10 seconds. After 9 seconds it still
  // answers; after 9 + 2 = 11 seconds it has expired and a second query goes out.
  lookup("10.0.0.9");
  now += 9s;
  lookup("10.0.0.9");
  EXPECT_EQ(server_.queries("9.0.0.10.in-addr.arpa"), 1);
  now += 2s;
  lookup("10.0.0.9");
  EXPECT_EQ(server_.queries("9.0.0.10.in-addr.arpa"), 2);

  // One answer fits: two addresses taking turns push each other out.
  for (int i = 0; i < 2; ++i) {
    // The clock stands still here and both records live 300 seconds, so only the capacity of 1 can
    // remove them. All four lookups miss, as each one finds the other address in the cache, which
    // makes two queries per address; with room for both there would be one each.
    lookup("10.0.0.2");
    lookup("127.0.0.1");
  }
  EXPECT_EQ(server_.queries("2.0.0.10.in-addr.arpa"), 2);
  EXPECT_EQ(server_.queries("1.0.0.127.in-addr.arpa"), 2);
}

TEST_F(DnsTest, MetricsUnderTheInstanceRegistry) {
  auto p = BuildOne(registry_, Yaml("fields: {ip: host}"));
  ASSERT_TRUE(p.ok());
  // The first run misses and sends one query; the next two hit. That gives the 2 hits, 1 miss and
  // 1 success expected below.
  for (int i = 0; i < 3; ++i) (void)(*p)->Run(EventOf(R"({"ip":"127.0.0.1"})"));
  // The newest instance has the highest number.
  auto dns = monitoring::Default()->GetRegistry("processor.dns");
  ASSERT_NE(dns, nullptr);
  // The "processor.dns" registry is shared by the whole process and may hold instances from other
  // tests, so the test has to find its own number first.
  auto flat = monitoring::CollectFlatSnapshot(*dns, monitoring::Mode::kFull);
  int newest = 0;
  // Keys start with the instance number, and stoi stops at the first character that is no digit:
  // "12.cache.hits" gives 12. Comparing as numbers matters, since as text "9" would sort after
  // "12".
  for (const auto& [key, v] : flat.ints) newest = std::max(newest, std::stoi(key));
  const std::string n = std::to_string(newest);
  EXPECT_EQ(flat.ints[n + ".cache.hits"], 2);
  EXPECT_EQ(flat.ints[n + ".cache.misses"], 1);
  // The server's key is its IP address with underscores for dots, since a dot separates levels in
  // a metrics path.
  EXPECT_EQ(flat.ints[n + ".127_0_0_1.success"], 1);
  EXPECT_EQ(flat.ints[n + ".127_0_0_1.failure"], 0);
  EXPECT_EQ(flat.ints[n + ".127_0_0_1.response.ptr.count"], 1);
  // A second instance takes the next number and a registry of its own.
  ASSERT_TRUE(BuildOne(registry_, Yaml("fields: {ip: host}")).ok());
  // The second processor is a temporary that is gone by now and never saw an event, so its
  // registry is created at construction and can still be found afterwards.
  EXPECT_NE(dns->GetRegistry(std::to_string(newest + 1)), nullptr);
}

// Checks which step refuses bad settings, then how good settings are normalized and shown. Errors
// with the "fail to unpack" prefix come from UnpackConfig; the server '::1' is refused without it,
// because server addresses are checked later, when the resolver is built.
TEST_F(DnsTest, ConstructionErrorsAndText) {
  const std::string ns = "nameservers: ['" + server_.address() + "']";
  struct Case {
    std::string yaml;
    std::string want;  // "" for success; otherwise a text the error starts with, then contains
    std::string holds;
  };
  // The case with a failure capacity of 0 looks for "capacity.max" only: both the "min=1" rule in
  // Describe and the check in Validate concern that value, and their wording differs.
  const Case cases[] = {
      {"dns: {type: Reverse, " + ns + "}", "", ""},
      {"dns: {type: forward, " + ns + "}", "fail to unpack the dns configuration: ",
       "invalid dns lookup type 'forward' specified in config (valid values are: reverse)"},
      {"dns: {" + ns + "}", "fail to unpack the dns configuration: ", "missing required field"},
      {"dns: {type: reverse, action: prepend, " + ns + "}",
       "fail to unpack the dns configuration: ", "invalid dns field action value 'prepend'"},
      {"dns: {type: reverse, fields: {a: 1}, " + ns + "}", "fail to unpack the dns configuration: ",
       "target field for dns lookup of a must be a string but got int64"},
      {"dns: {type: reverse, fields: {a: [x]}, " + ns + "}",
       "fail to unpack the dns configuration: ",
       "target field for dns lookup of a must be a string but got []interface {}"},
      {"dns: {type: reverse, cacheconfig: {failure_cache.ttl: 0}, " + ns + "}",
       "fail to unpack the dns configuration: ", "failure_cache.ttl must be > 0"},
      {"dns: {type: reverse, cacheconfig: {success_cache.capacity: {initial: 10, max: 5}}, " + ns +
           "}",
       "fail to unpack the dns configuration: ",
       "success_cache.capacity.max must be >= success_cache.capacity.initial"},
      {"dns: {type: reverse, cacheconfig: {failure_cache.capacity.max: 0}, " + ns + "}",
       "fail to unpack the dns configuration: ", "capacity.max"},
      // Beside `type` the cache keys are not read at all.
      {"dns: {type: reverse, success_cache.capacity: {initial: 10, max: 5}, " + ns + "}", "", ""},
      {"dns: {type: reverse, nameservers: ['::1']}", "address ::1: too many colons in address", ""},
      {"dns: {type: reverse, nameservers: ['10.0.0.1'], when: {has_fields: [x]}}", "", ""},
  };
  for (const Case& c : cases) {
    auto p = BuildOne(registry_, c.yaml);
    if (c.want.empty()) {
      EXPECT_TRUE(p.ok()) << c.yaml << ": " << p.status().message();
      continue;
    }
    // Ends the whole test rather than the one case, because the lines below read the error of a
    // result that must have failed.
    ASSERT_FALSE(p.ok()) << c.yaml;
    EXPECT_TRUE(p.status().message().starts_with(c.want)) << p.status().message();
    EXPECT_NE(p.status().message().find(c.holds), std::string::npos) << p.status().message();
  }

  auto p = BuildOne(registry_,
                    "dns: {type: REVERSE, action: Replace, timeout: 0, "
                    "nameservers: ['10.0.0.1', '[::1]:5353'], "
                    "fields: {b: bt, a: {c: x}}}");
  ASSERT_TRUE(p.ok()) << p.status().message();
  // Shows the settings after normalizing: type and action in lower case, a timeout of 0 turned
  // into the default 500ms, the nested map flattened to "a.c", and the pairs sorted by source
  // although `b` was written first.
  EXPECT_EQ((*p)->String(),
            "dns=[timeout=500ms, nameservers=[10.0.0.1,[::1]:5353], action=replace, "
            "type=reverse, fields=[map[a.c:x b:bt]]");
  // The enum has a fixed underlying type, so a value without an enumerator, such as 7, is valid to
  // hold and to print.
  EXPECT_EQ(FieldActionText(static_cast<FieldAction>(7)), "unknown (7)");
}

}  // namespace
}  // namespace torva::processors::dns
