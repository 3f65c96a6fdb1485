/*
 * Checks the listing on the real machine and the formatting on fixed bytes. The first test needs a
 * loopback interface that is configured with 127.0.0.1.
 */
#include "platform/netif.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(NetInterfacesTest, ListsTheLoopbackWithItsAddress) {
  NetInterfaces got = ListNetInterfaces();
  ASSERT_TRUE(got.error.ok()) << got.error.message();
  bool loopback_found = false;
  for (const NetInterface& i : got.interfaces) {
    EXPECT_FALSE(i.name.empty());
    if (!i.loopback) continue;
    for (const std::string& a : i.addresses) loopback_found |= a == "127.0.0.1";
  }
  EXPECT_TRUE(loopback_found) << "no loopback interface holding 127.0.0.1";
}

TEST(NetInterfacesTest, FormatsHardwareAddresses) {
  EXPECT_EQ(FormatHardwareAddress({0x02, 0xfc, 0x00, 0x0a, 0xb1, 0xff}), "02:fc:00:0a:b1:ff");
  // No bytes give an empty text, without a stray colon.
  EXPECT_EQ(FormatHardwareAddress({}), "");
}

}  // namespace
}  // namespace platform
