/*
 * Checks network parsing and matching directly, without building a condition or an event. One test
 * runs a table of network, address and expected answer through NetworkTest::Parse,
 * IPAddress::Parse and Contains. The other feeds malformed text to the two address parsers and
 * confirms that mapped addresses become IPv4.
 */
#include "libtorva/conditions/network.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torva::conditions {
namespace {

TEST(NetworkTest, NamedRanges) {
  struct Case {
    std::string network;
    std::string address;
    bool want;
  };
  const std::vector<Case> cases = {
      {"loopback", "127.0.0.1", true},
      {"loopback", "127.9.9.9", true},
      {"loopback", "::1", true},
      {"loopback", "10.0.0.1", false},
      {"unicast", "8.8.8.8", true},
      {"global_unicast", "10.1.2.3", true},
      {"global_unicast", "224.0.0.1", false},
      {"global_unicast", "255.255.255.255", false},
      {"global_unicast", "2001:db8::1", true},
      {"global_unicast", "fe80::1", false},
      {"link_local_unicast", "169.254.3.4", true},
      {"link_local_unicast", "fe80::1", true},
      {"link_local_unicast", "febf::1", true},
      {"link_local_unicast", "fec0::1", false},
      {"interface_local_multicast", "ff01::1", true},
      {"interface_local_multicast", "ff02::1", false},
      {"interface_local_multicast", "224.0.0.1", false},
      {"link_local_multicast", "224.0.0.251", true},
      {"link_local_multicast", "224.0.1.1", false},
      {"link_local_multicast", "ff02::fb", true},
      {"multicast", "239.1.1.1", true},
      {"multicast", "ff05::2", true},
      {"multicast", "192.168.1.1", false},
      {"unspecified", "0.0.0.0", true},
      {"unspecified", "::", true},
      {"unspecified", "::1", false},
      {"private", "10.255.0.1", true},
      {"private", "172.16.0.1", true},
      {"private", "172.31.255.255", true},
      {"private", "172.32.0.1", false},
      {"private", "192.168.1.10", true},
      {"private", "fd12::1", true},
      {"private", "fc00::1", false},
      {"private", "8.8.8.8", false},
      {"private", "::ffff:10.0.0.1", true},
      {"public", "8.8.8.8", true},
      {"public", "2001:4860::8888", true},
      {"public", "127.0.0.1", false},
      {"public", "169.254.0.1", false},
      {"public", "255.255.255.255", false},
      {"public", "0.0.0.0", false},
      {"public", "10.0.0.1", false},
      {"public", "224.0.0.1", false},
      {"public", "ff01::1", false},
      {"10.0.0.0/8", "10.200.1.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", true},
      {"10.0.0.0/8", "::1", false},
      {"192.168.1.128/25", "192.168.1.200", true},
      {"192.168.1.128/25", "192.168.1.100", false},
      {"2001:db8::/32", "2001:db8:1::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/32", "32.1.13.184", false},
      {"0.0.0.0/0", "1.2.3.4", true},
      {"::/0", "1.2.3.4", false},
  };
  for (const Case& c : cases) {
    auto test = NetworkTest::Parse(c.network);
    // Must be an ASSERT, because the lines below dereference the result. The streamed text tells
    // which row failed.
    ASSERT_TRUE(test.ok()) << c.network << ": " << test.status().message();
    auto ip = IPAddress::Parse(c.address);
    ASSERT_TRUE(ip.has_value()) << c.address;
    EXPECT_EQ(test->Contains(*ip), c.want) << c.network << " " << c.address;
  }
}

TEST(NetworkTest, ParsesAddressesAndBlocks) {
  // Covers wrong part counts, an octet above 255, a trailing blank, a zone suffix and a bad hex
  // digit.
  for (std::string bad :
       {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "abc", "1.2.3.4 ", "fe80::1%eth0", "::g"}) {
    EXPECT_FALSE(IPAddress::Parse(bad).has_value()) << bad;
  }
  // Each entry fails for its own reason, among them a missing slash, an empty length, a prefix
  // past 32 or 128, trailing text and a leading zero.
  for (std::string bad : {"10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/8x",
                          "::/129", "x/8", "10.0.0.0/08"}) {
    auto cidr = CIDR::Parse(bad);
    ASSERT_FALSE(cidr.ok()) << bad;
    // The message must quote the input unchanged, whichever check refused it.
    EXPECT_EQ(cidr.status().message(), "invalid CIDR address: " + bad);
  }
  auto ip = IPAddress::Parse("::ffff:1.2.3.4");
  ASSERT_TRUE(ip.has_value());
  EXPECT_TRUE(ip->v4);
}

}  // namespace
}  // namespace torva::conditions
