/*
 * Tests the cache's expiry, the geo fields and the network facts without building a processor. The
 * cache tests use loaders that return their own call count, so the map shows which load it came
 * from, and where time matters they move a clock by hand instead of sleeping. The network test
 * reads the real interfaces and works out the expected lists itself.
 */
#include "libtorva/processors/add_host_metadata/facts.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/netif.h"

namespace torva::processors::add_host_metadata {
namespace {

using common::MapStr;
using common::Value;

TEST(FactsCacheTest, ReloadsOnlyWhenExpired) {
  int loads = 0;
  // The cache's clock returns this variable by reference capture, so adding to it moves the
  // cache's time.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  FactsCache cache(
      [&]() -> platform::Result<MapStr> {
        return MapStr{{"n", Value(++loads)}};
      },
      std::chrono::minutes(5), [&] { return now; });
  auto first = cache.Get();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->String(), R"({"n":1})");
  now += std::chrono::minutes(4);
  EXPECT_EQ(cache.Get().value()->String(), R"({"n":1})");
  now += std::chrono::minutes(1);  // five minutes after the load
  // The age is now exactly the ttl, and five minutes is not less than five minutes, so load 2
  // runs.
  EXPECT_EQ(cache.Get().value()->String(), R"({"n":2})");
  EXPECT_EQ(loads, 2);
  // A reader keeps the map it got while the cache moves on.
  EXPECT_EQ((*first)->String(), R"({"n":1})");
}

// No clock is passed, since a ttl of zero or less is decided before the clock is read. Three calls
// therefore give 1, 2 and 3.
TEST(FactsCacheTest, ZeroTtlReloadsEveryTime) {
  for (auto ttl : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1)}) {
    int loads = 0;
    FactsCache cache(
        [&]() -> platform::Result<MapStr> {
          return MapStr{{"n", Value(++loads)}};
        },
        ttl);
    for (int i = 1; i <= 3; ++i)
      EXPECT_EQ(cache.Get().value()->String(), "{\"n\":" + std::to_string(i) + "}");
    EXPECT_EQ(loads, 3);
  }
}

TEST(FactsCacheTest, AFailedLoadReturnsItsErrorAndKeepsTheOldFacts) {
  int loads = 0;
  // This equals the default value of the cache's last_, so the first Get would see an age of 0 and
  // skip its load if the cache did not also record that it has never been stamped.
  auto now = std::chrono::steady_clock::time_point{};
  FactsCache cache(
      [&]() -> platform::Result<MapStr> {
        // The counter rises before the failure, so the next good load yields 3, not 2.
        if (++loads == 2) return platform::Status::Error("no host");
        return MapStr{{"n", Value(loads)}};
      },
      std::chrono::seconds(10), [&] { return now; });
  EXPECT_EQ(cache.Get().value()->String(), R"({"n":1})");
  now += std::chrono::seconds(10);
  // At 10 seconds the age equals the ttl, so load 2 runs and fails. The attempt is stamped all the
  // same, so the next Get at the same instant returns map 1 without loading; at 20 seconds load 3
  // runs.
  EXPECT_EQ(cache.Get().status().message(), "no host");
  EXPECT_EQ(cache.Get().value()->String(), R"({"n":1})");  // until the next expiry
  now += std::chrono::seconds(10);
  EXPECT_EQ(cache.Get().value()->String(), R"({"n":3})");
}

TEST(GeoFieldsTest, ValidatesTheLocationAndLeavesOutBlankSettings) {
  struct Case {
    std::string location;
    bool ok;
  };
  // "40.,73" lacks digits after the point and ".5,3" before it, and "+40,1" has a sign other than
  // minus. The empty location passes because GeoFields does not check it.
  const Case cases[] = {
      {"40.7, -73.9", true},   {"40.7,-73.9", true}, {" -40 , 73 ", true},
      {"0,0", true},           {"", true},           {"north", false},
      {"40.7", false},         {"40.,73", false},    {".5,3", false},
      {"40.7, -73.9,", false}, {"4 0,1", false},     {"+40,1", false},
  };
  for (const Case& c : cases) {
    GeoConfig geo;
    geo.location = c.location;
    auto got = GeoFields(geo);
    EXPECT_EQ(got.ok(), c.ok) << c.location;
    if (!c.ok) {
      EXPECT_EQ(got.status().message(),
                "Invalid lat,lon  string for add_observer_metadata: " + c.location);
    }
  }
  GeoConfig geo;
  geo.name = "dc-1";
  geo.location = "40.7, -73.9";
  // Blanks here, the empty region_name and the untouched region_iso_code must all be missing from
  // the result.
  geo.continent_name = "  ";
  geo.country_iso_code = "US";
  geo.region_name = "";
  geo.city_name = "New York";
  // The expected text has its keys in alphabetical order, although GeoFields adds the name first.
  EXPECT_EQ(GeoFields(geo).value().String(),
            R"({"city_name":"New York","country_iso_code":"US","location":"40.7, -73.9",)"
            R"("name":"dc-1"})");
}

TEST(NetFactsTest, TakesTheNonLoopbackInterfaces) {
  NetFacts facts = ReadNetFacts();
  ASSERT_TRUE(facts.error.ok()) << facts.error.message();
  std::vector<std::string> ips, macs;
  // The expected lists come from a second listing, so the test relies on the interfaces and their
  // order staying the same between the two calls.
  for (const platform::NetInterface& i : platform::ListNetInterfaces().interfaces) {
    if (i.loopback) continue;
    ips.insert(ips.end(), i.addresses.begin(), i.addresses.end());
    if (!i.hardware_address.empty())
      macs.push_back(platform::FormatHardwareAddress(i.hardware_address));
  }
  EXPECT_EQ(facts.ips, ips);
  EXPECT_EQ(facts.macs, macs);
  for (const std::string& ip : facts.ips) EXPECT_NE(ip, "127.0.0.1");
}

}  // namespace
}  // namespace torva::processors::add_host_metadata
