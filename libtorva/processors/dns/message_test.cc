/*
 * Checks the DNS encoding and parsing on hand-built bytes, with no server involved, and the
 * splitting of server addresses into host and port. Response, Name and Bytes assemble replies
 * piece by piece, so a test can place compression pointers at known offsets or cut a message
 * short.
 */
#include "libtorva/processors/dns/message.h"

#include <gtest/gtest.h>

#include <string>

#include "libtorva/processors/dns/resolver.h"

namespace torva::processors::dns {
namespace {

TEST(MessageTest, ReverseNames) {
  struct Case {
    std::string address;
    std::string want;  // "ERR:" and the message for failures
  };
  const Case cases[] = {
      {"1.2.3.4", "4.3.2.1.in-addr.arpa"},
      {"192.168.0.10", "10.0.168.192.in-addr.arpa"},
      // The example of RFC 3596.
      {"4321:0:1:2:3:4:567:89ab",
       "b.a.9.8.7.6.5.0.4.0.0.0.3.0.0.0.2.0.0.0.1.0.0.0.0.0.0.0.1.2.3.4.ip6.arpa"},
      {"::1", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa"},
      {"::ffff:10.0.0.1", "1.0.0.10.in-addr.arpa"},
      {"host.example", "ERR:unrecognized address: host.example"},
      {"1.2.3", "ERR:unrecognized address: 1.2.3"},
      {"", "ERR:unrecognized address: "},
  };
  for (const Case& c : cases) {
    auto got = ReverseName(c.address);
    // Folds success and failure into one text, so that one table covers both.
    EXPECT_EQ(got.ok() ? *got : "ERR:" + got.status().message(), c.want) << c.address;
  }
}

TEST(MessageTest, QueryAsksForPtrWithRecursion) {
  auto q = PtrQuery("4.3.2.1.in-addr.arpa", 0x1234);
  ASSERT_TRUE(q.ok());
  // The header holds the id 0x1234, flags with only "recursion desired" set, and a count of one
  // question. The labels are split into separate literals because a hex escape takes in all hex
  // digits after it: "\x014" would be one character. The last five bytes are the root label, type
  // 12 and class 1.
  const std::string want = std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) +
                           "\x01"
                           "4\x01"
                           "3\x01"
                           "2\x01"
                           "1\x07in-addr\x04"
                           "arpa" +
                           std::string("\x00\x00\x0c\x00\x01", 5);
  EXPECT_EQ(*q, want);
}

// A response with the given header counts, question and answer bytes.
std::string Response(int rcode, int answers, const std::string& body) {
  std::string m = std::string("\xab\xcd\x81", 3);
  m.push_back(static_cast<char>(0x80 | rcode));
  m += std::string("\x00\x01\x00", 3);
  m.push_back(static_cast<char>(answers));
  m += std::string("\x00\x00\x00\x00", 4);
  return m + body;
}

// The wire form of a name from its labels, ending with the root label.
std::string Name(std::initializer_list<std::string> labels) {
  std::string out;
  for (const std::string& l : labels) {
    out.push_back(static_cast<char>(l.size()));
    out += l;
  }
  out.push_back('\0');
  return out;
}

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

TEST(MessageTest, ParsesCodesAndTheFirstPtrRecord) {
  const std::string question =
      Name({"1", "0", "0", "127", "in-addr", "arpa"}) + Bytes({0, 12, 0, 1});
  // The label "arpa" starts 12 + 2 + 2 + 2 + 4 + 8 = 30 bytes into the message.
  ASSERT_EQ(question.substr(18, 5),
            "\x04"
            "arpa");
  // A CNAME record first, then a PTR whose name ends in a pointer to "arpa" in the question.
  const std::string cname = Bytes({0xc0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xc0, 12});
  // The TTL bytes 0x0e 0x10 are 3600. The data length 7 covers the length byte 4, "host", and the
  // two-byte pointer to offset 30, so the name expands to "host.arpa".
  const std::string ptr =
      Bytes({0xc0, 12, 0, 12, 0, 1, 0, 0, 0x0e, 0x10, 0, 7, 4}) + "host" + Bytes({0xc0, 30});
  auto got = ParsePtrResponse(Response(0, 2, question + cname + ptr));
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->rcode, 0);
  EXPECT_TRUE(got->has_ptr);
  EXPECT_EQ(got->host, "host.arpa");
  EXPECT_EQ(got->ttl, 3600u);

  // NXDOMAIN is a result to report, so parsing succeeds and the code is passed on.
  auto nx = ParsePtrResponse(Response(3, 0, question));
  ASSERT_TRUE(nx.ok());
  EXPECT_EQ(nx->rcode, 3);
  EXPECT_FALSE(nx->has_ptr);

  // Cut anywhere, or pointing outside itself, a message is malformed, never read past its end.
  const std::string whole = Response(0, 2, question + cname + ptr);
  // Tries each length short of the full message; neither an error nor a reply without a PTR fails
  // the check, but a host name from a cut message does.
  for (size_t n = 0; n < whole.size(); ++n) {
    auto cut = ParsePtrResponse(whole.substr(0, n));
    EXPECT_FALSE(cut.ok() && cut->has_ptr) << n;
  }
  // The body starts at offset 12 and is a pointer to offset 12, so the question's name refers to
  // itself and following it would never end.
  auto loop = ParsePtrResponse(Response(0, 1, Bytes({0xc0, 12})));
  EXPECT_FALSE(loop.ok());
  EXPECT_EQ(loop.status().message(), "dns: malformed response");
}

TEST(MessageTest, RcodeNames) {
  EXPECT_EQ(RcodeName(0), "NOERROR");
  EXPECT_EQ(RcodeName(2), "SERVFAIL");
  EXPECT_EQ(RcodeName(3), "NXDOMAIN");
  EXPECT_EQ(RcodeName(5), "REFUSED");
  // The table ends at 10, so 12 has no name.
  EXPECT_EQ(RcodeName(10), "NOTZONE");
  EXPECT_EQ(RcodeName(12), "");
}

// Brackets around an IPv6 host are removed, and without them its colons cannot be told from the
// one before the port. On an error, host and port are expected to stay empty.
TEST(MessageTest, SplitHostPort) {
  struct Case {
    std::string in, host, port, error;
  };
  const Case cases[] = {
      {"10.0.0.1:53", "10.0.0.1", "53", ""},
      {"[::1]:5353", "::1", "5353", ""},
      {"dns.example:53", "dns.example", "53", ""},
      {"10.0.0.1", "", "", "address 10.0.0.1: missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1", "", "", "address [::1: missing ']' in address"},
      {"[::1]:53:1", "", "", "address [::1]:53:1: too many colons in address"},
      {"a]:53", "", "", "address a]:53: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    std::string host, port;
    platform::Status st = SplitHostPort(c.in, &host, &port);
    EXPECT_EQ(st.ok() ? "" : st.message(), c.error) << c.in;
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

}  // namespace
}  // namespace torva::processors::dns
