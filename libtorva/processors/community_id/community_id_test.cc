/*
 * Checks the processor from YAML configuration and JSON event to the identifier written, and the
 * address parser on its own. The fixture registers the processor in a registry of its own, and its
 * Run helper folds each outcome into one string, so a test is mostly a table of inputs and
 * expected texts. The event builders paste raw JSON fragments, which lets a case choose between a
 * number and a quoted string. The expected hashes pin the byte layout in flow.cc: a change to the
 * order or width of the hashed fields breaks them.
 */
#include "libtorva/processors/community_id/community_id.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libtorva/processors/community_id/flow.h"
#include "libtorva/processors/testing/testing.h"

namespace torva::processors::community_id {
namespace {

using processors::testing::BuildOne;
using processors::testing::EventOf;

// Expected identifiers were computed independently with a short Python script that follows the
// version 1 hashing (hashlib.sha1 over struct-packed seed, addresses, protocol and ports, then
// base64.b64encode). The first one is also the published example of the hashing's description.
constexpr char kTcp[] = "1:LQU9qZlK+B5F3KDmev6m5PMibrg=";

// GoogleTest makes a new fixture object for each test, so every test starts with an empty registry
// and the registration in SetUp cannot meet a name left by another test.
class CommunityIdTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Register(registry_).ok()); }

  // The identifier the action of `yaml` puts at `target` on the event `in`; "" when the event
  // passes without it.
  std::string Run(const std::string& yaml, const std::string& in,
                  const std::string& target = "network.community_id") {
    auto p = BuildOne(registry_, yaml);
    // A fatal ASSERT cannot be used in a function that returns a value, so the failure is recorded
    // with EXPECT and the marker "BUILD" is returned before the missing processor could be
    // dereferenced.
    EXPECT_TRUE(p.ok()) << yaml << ": " << p.status().message();
    if (!p.ok()) return "BUILD";
    RunResult r = (*p)->Run(EventOf(in));
    EXPECT_TRUE(r.event.has_value());
    // The prefix keeps an error apart from an identifier, which starts with "1:", and from the
    // empty string for an event passed on without one.
    if (!r.error.ok()) return "ERR:" + r.error.message();
    auto v = r.event->GetValue(target);
    if (!v.ok() || !v->is_string()) return "";
    return *v->AsString();
  }

  // Addresses are quoted here but ports are pasted as they are, so 34855 gives a JSON number and
  // "34855" with its own quotes gives a JSON string. The last argument is a whole member of the
  // network object, which lets a case switch between iana_number and transport.
  static std::string Tcp(const std::string& sip, const std::string& sport, const std::string& dip,
                         const std::string& dport,
                         const std::string& proto = R"("iana_number":6)") {
    return R"({"source":{"ip":")" + sip + R"(","port":)" + sport + R"(},"destination":{"ip":")" +
           dip + R"(","port":)" + dport + R"(},"network":{)" + proto + "}}";
  }

  // Leaves the ports out, since ICMP flows take type and code instead. The last argument is a
  // complete JSON object, so a case can omit the code.
  static std::string Icmp(const std::string& sip, const std::string& dip, int proto,
                          const std::string& icmp) {
    return R"({"source":{"ip":")" + sip + R"("},"destination":{"ip":")" + dip +
           R"("},"network":{"iana_number":)" + std::to_string(proto) + R"(},"icmp":)" + icmp + "}";
  }

  Registry registry_;
};

TEST_F(CommunityIdTest, KnownFlows) {
  const std::string y = "community_id: {}";
  struct Case {
    std::string in;
    std::string want;
  };
  // The first four cases share one identifier: reversal is undone by endpoint ordering, the
  // IPv6-mapped address shrinks to four bytes, and "0x50" is 80. In the case with equal addresses
  // the ports decide the order, so 5000 and 53 are hashed as 53, 5000. The ICMPv6 pair with types
  // 130 and 131 differs because 130 is hashed with 131 as its second port, while 131 is one-way,
  // keeps its direction and is hashed with its code, 0.
  const Case cases[] = {
      {Tcp("128.232.110.120", "34855", "66.35.250.204", "80"), kTcp},
      {Tcp("66.35.250.204", "80", "128.232.110.120", "34855"), kTcp},  // the reverse flow
      {Tcp("::ffff:128.232.110.120", "34855", "66.35.250.204", "80"), kTcp},
      {Tcp("128.232.110.120", R"("34855")", "66.35.250.204", R"("0x50")"), kTcp},
      {Tcp("8.8.8.8", "53", "192.168.1.52", "54585", R"("transport":"udp")"),
       "1:d/FP5EW3wiY1vCndhwleRRKHowQ="},
      {Tcp("2001:db8::1", "1234", "2001:db8::2", "80"), "1:r0kqPLw6hSIAasyo9ANthUgbhVA="},
      {Tcp("10.0.0.1", "5000", "10.0.0.1", "53", R"("iana_number":17)"),
       "1:kg98piSbGsCrHnhtlL0FEQzKCQ4="},
      {Tcp("192.168.170.8", "7", "192.168.170.56", "7", R"("transport":"sctp")"),
       "1:MP2EtRCAUIZvTw6MxJHLV7N7JDs="},
      // ICMP echo request and its reply; an unreachable message is one-way.
      {Icmp("192.168.0.89", "192.168.0.1", 1, R"({"type":8,"code":0})"),
       "1:X0snYXpgwiv9TZtqg64sgzUn6Dk="},
      {Icmp("192.168.0.1", "192.168.0.89", 1, R"({"type":0,"code":0})"),
       "1:X0snYXpgwiv9TZtqg64sgzUn6Dk="},
      {Icmp("192.168.0.89", "192.168.0.1", 1, R"({"type":3,"code":1})"),
       "1:LXCfhMUFbYXe+CEMrQuZCbiLY3o="},
      // Without both type and code, both are 0.
      {Icmp("192.168.0.89", "192.168.0.1", 1, R"({"type":8})"), "1:Xd3I0IiB3MnC0cDe3fbqH8+dDGI="},
      {Icmp("fe80::200:86ff:fe05:80da", "fe80::260:97ff:fe07:69ea", 58, R"({"type":135,"code":0})"),
       "1:dGHyGvjMfljg6Bppwm3bg0LO8TY="},
      // 130 counts 131 as its counterpart, but not the other way round.
      {Icmp("fe80::200:86ff:fe05:80da", "fe80::260:97ff:fe07:69ea", 58, R"({"type":130,"code":0})"),
       "1:AqqGbwQfzV0erxPUVV+XZ02Zm5M="},
      {Icmp("fe80::260:97ff:fe07:69ea", "fe80::200:86ff:fe05:80da", 58, R"({"type":131,"code":0})"),
       "1:rMNZUr/N/v6OpdewLSQbMlnvA5o="},
      // A protocol without ports.
      {R"({"source":{"ip":"10.0.0.1"},"destination":{"ip":"10.0.0.2"},)"
       R"("network":{"transport":"gre"}})",
       "1:+KlEHDT0vJgzs/eNmzHq0aSpRYw="},
  };
  // The event is printed on failure, as the loop would otherwise not show which case broke.
  for (const Case& c : cases) EXPECT_EQ(Run(y, c.in), c.want) << c.in;
  // The same flow as the first case; only the two seed bytes at the front of the hashed data
  // change, from 00 00 to 00 01.
  EXPECT_EQ(Run("community_id: {seed: 1}", Tcp("128.232.110.120", "34855", "66.35.250.204", "80")),
            "1:3V71V58M3Ksw/yuFALMcW0LAHvc=");
}

TEST_F(CommunityIdTest, ProtocolReading) {
  const std::string y = "community_id: {}";
  // Fixes addresses and ports, so any difference in the result comes from how the protocol was
  // read.
  auto flow = [](const std::string& proto) {
    return Tcp("128.232.110.120", "34855", "66.35.250.204", "80", proto);
  };
  EXPECT_EQ(Run(y, flow(R"("transport":"TCP")")), kTcp);  // found in lower case
  EXPECT_EQ(Run(y, flow(R"("iana_number":"6")")), kTcp);
  // The leading 0 selects octal, where 6 is still 6.
  EXPECT_EQ(Run(y, flow(R"("iana_number":"06")")), kTcp);
  EXPECT_EQ(Run(y, flow(R"("iana_number":"0x6")")), kTcp);
  // Binary 110 is 4 + 2, so this is TCP again.
  EXPECT_EQ(Run(y, flow(R"("iana_number":"0b110")")), kTcp);
  EXPECT_EQ(Run(y, flow(R"("iana_number":262)")), kTcp);  // cut to its low 8 bits
  // The number wins when both fields are present; taking the transport would hash protocol 17
  // instead of 6.
  EXPECT_EQ(Run(y, flow(R"("iana_number":6,"transport":"udp")")), kTcp);
  // A number that is present but unreadable does not fall back to the transport.
  EXPECT_EQ(Run(y, flow(R"("iana_number":"bogus","transport":"tcp")")), "");
  // As text, 70000 exceeds 16 bits and is refused, whereas an integer would be cut.
  EXPECT_EQ(Run(y, flow(R"("iana_number":"70000")")), "");
  // A floating-point value is neither an integer nor text, even when it has no fraction.
  EXPECT_EQ(Run(y, flow(R"("iana_number":6.0)")), "");
  // Neither protocol field is present, so there is nothing to hash by.
  EXPECT_EQ(Run(y, flow(R"("other":1)")), "");
  // Other fields by configuration.
  EXPECT_EQ(Run("community_id: {fields: {iana_number: proto}, target: cid}",
                R"({"source":{"ip":"128.232.110.120","port":34855},)"
                R"("destination":{"ip":"66.35.250.204","port":80},"proto":"tcp"})",
                "cid"),
            kTcp);
}

TEST_F(CommunityIdTest, IncompleteFlowsPassUnchanged) {
  const std::string y = "community_id: {}";
  // Each event has one defect: a zero port, an integer port that wraps to 0, a text port that is
  // out of range, a missing port, no protocol, an octet above 255, an address given as an integer,
  // and an IPv6 address with a zone suffix, which inet_pton does not accept.
  const char* cases[] = {
      R"({"source":{"ip":"1.2.3.4","port":0},"destination":{"ip":"5.6.7.8","port":80},)"
      R"("network":{"transport":"tcp"}})",
      R"({"source":{"ip":"1.2.3.4","port":65536},"destination":{"ip":"5.6.7.8","port":80},)"
      R"("network":{"transport":"tcp"}})",
      R"({"source":{"ip":"1.2.3.4","port":"65536"},"destination":{"ip":"5.6.7.8","port":80},)"
      R"("network":{"transport":"tcp"}})",
      R"({"source":{"ip":"1.2.3.4"},"destination":{"ip":"5.6.7.8","port":80},)"
      R"("network":{"transport":"tcp"}})",
      R"({"source":{"ip":"1.2.3.4","port":1},"destination":{"ip":"5.6.7.8","port":80}})",
      R"({"source":{"ip":"999.2.3.4","port":1},"destination":{"ip":"5.6.7.8","port":80},)"
      R"("network":{"transport":"tcp"}})",
      R"({"source":{"ip":16909060,"port":1},"destination":{"ip":"5.6.7.8","port":80},)"
      R"("network":{"transport":"tcp"}})",
      R"({"source":{"ip":"fe80::1%eth0","port":1},"destination":{"ip":"5.6.7.8","port":80},)"
      R"("network":{"transport":"tcp"}})",
  };
  // An empty string also proves that no error was reported, since Run would have returned one with
  // its "ERR:" prefix.
  for (const char* in : cases) EXPECT_EQ(Run(y, in), "") << in;
  // A target that exists already is left as it is.
  EXPECT_EQ(Run(y, R"({"source":{"ip":"1.2.3.4","port":1},"destination":{"ip":"5.6.7.8","port":2},)"
                   R"("network":{"transport":"tcp","community_id":"mine"}})"),
            "mine");
  // A target that cannot be written is an error, with the event.
  EXPECT_EQ(Run("community_id: {target: t.x}",
                R"({"t":"s","source":{"ip":"1.2.3.4","port":1},)"
                R"("destination":{"ip":"5.6.7.8","port":2},"network":{"transport":"tcp"}})",
                "t.x"),
            "ERR:expected map but type is string");
}

TEST_F(CommunityIdTest, TextAndBuildErrors) {
  // Sets one field name and the seed, so the text below shows that the other names keep their
  // defaults.
  auto p = BuildOne(registry_, "community_id: {seed: 7, fields: {transport: proto}}");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->String(),
            "community_id=[target=network.community_id, fields=[source_ip=source.ip, "
            "source_port=source.port, destination_ip=destination.ip, "
            "destination_port=destination.port, transport_protocol=proto, icmp_type=icmp.type, "
            "icmp_code=icmp.code], seed=7]");
  // One past the 16-bit range would do as well; the seed must fit the two bytes it takes in the
  // hash.
  p = BuildOne(registry_, "community_id: {seed: 70000}");
  ASSERT_FALSE(p.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the unpacker's own wording open.
  EXPECT_EQ(p.status().message().rfind("fail to unpack the community_id configuration: ", 0), 0u)
      << p.status().message();
}

TEST(FlowTest, ParsesAddresses) {
  EXPECT_EQ(ParseAddress("10.1.2.3"), (std::vector<uint8_t>{10, 1, 2, 3}));
  EXPECT_EQ(ParseAddress("::ffff:10.1.2.3"), (std::vector<uint8_t>{10, 1, 2, 3}));
  // Lies outside the IPv4-mapped range, so all 16 bytes are kept.
  EXPECT_EQ(ParseAddress("::1")->size(), 16u);
  EXPECT_FALSE(ParseAddress("10.1.2"));
  // The leading zero is refused rather than read as octal, unlike in the number fields.
  EXPECT_FALSE(ParseAddress("010.1.2.3"));
  EXPECT_FALSE(ParseAddress(""));
  // Longer than the parser's buffer, so it has to be turned away by length before the copy.
  EXPECT_FALSE(ParseAddress(std::string(100, '1')));
}

}  // namespace
}  // namespace torva::processors::community_id
