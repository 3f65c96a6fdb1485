/*
 * Checks what add_observer_metadata writes, when it leaves an event alone, and how bad settings
 * are reported. The expected values come from the machine the tests run on: the host name from
 * gethostname and the addresses from ReadNetFacts. Most cases turn the network facts off, so the
 * whole event can be compared as one text.
 */
#include "libtorva/processors/add_observer_metadata/add_observer_metadata.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "libtorva/processors/testing/testing.h"

namespace torva::processors::add_observer_metadata {
namespace {

using common::Value;
using processors::testing::BuildOne;
using processors::testing::EventOf;

class AddObserverMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Register(registry_).ok());
    char name[256] = {};
    // Passing one byte less than the size keeps the last zero of the buffer, so the name is
    // terminated even if it was cut short.
    ASSERT_EQ(::gethostname(name, sizeof(name) - 1), 0);
    hostname_ = name;
  }

  std::string Run(const std::string& yaml, const std::string& in) {
    // Each call builds a new processor, so no cached facts carry over from one case to the next.
    auto p = BuildOne(registry_, yaml);
    if (!p.ok()) return "BUILD:" + p.status().message();
    RunResult r = (*p)->Run(EventOf(in));
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    if (!r.event) return "DROPPED";
    return r.event->fields.String();
  }

  Registry registry_;
  std::string hostname_;
};

TEST_F(AddObserverMetadataTest, AddsTheObserverUnlessPresent) {
  const std::string observer =
      R"({"observer":{"geo":{"city_name":"Oslo"},"hostname":")" + hostname_ + R"("},"x":1})";
  // The empty region_name must be missing from the result; the expected geo map holds only
  // city_name.
  const std::string yaml =
      "add_observer_metadata: {netinfo.enabled: false, geo: {city_name: Oslo, region_name: ''}}";
  EXPECT_EQ(Run(yaml, R"({"x":1})"), observer);
  // Present: left untouched, with or without a map there.
  EXPECT_EQ(Run(yaml, R"({"observer":{"vendor":"v"},"x":1})"),
            R"({"observer":{"vendor":"v"},"x":1})");
  EXPECT_EQ(Run(yaml, R"({"observer":"text","x":1})"), R"({"observer":"text","x":1})");
  // With overwrite the old value goes as a whole.
  const std::string overwrite =
      "add_observer_metadata: {overwrite: true, netinfo.enabled: false, geo: {city_name: Oslo}}";
  EXPECT_EQ(Run(overwrite, R"({"observer":{"vendor":"v"},"x":1})"), observer);
  EXPECT_EQ(Run(overwrite, R"({"observer":"text","x":1})"), observer);
}

TEST_F(AddObserverMetadataTest, NetworkFactsAndNoOperatingSystem) {
  // The network facts stay on by default here, and a cache lifetime of 0 is accepted and printed
  // as "0s".
  auto p = BuildOne(registry_, "add_observer_metadata: {cache.ttl: 0}");
  ASSERT_TRUE(p.ok());
  RunResult r = (*p)->Run(EventOf("{}"));
  ASSERT_TRUE(r.event.has_value());
  auto facts = add_host_metadata::ReadNetFacts();
  const common::MapStr& observer = *r.event->fields.Find("observer")->AsMap();
  EXPECT_EQ(observer.Find("os"), nullptr);
  EXPECT_EQ(*observer.Find("hostname"), Value(hostname_));
  // A machine may report no addresses, and then there is nothing to compare.
  if (!facts.ips.empty()) {
    ASSERT_NE(observer.Find("ip"), nullptr);
    EXPECT_EQ(*observer.Find("ip"), Value::Strings(facts.ips));
  }
  EXPECT_EQ((*p)->String(), "add_observer_metadata=[netinfo.enabled=[true], cache.ttl=[0s]]");
}

TEST_F(AddObserverMetadataTest, BuildErrors) {
  // A semicolon stands where the comma between latitude and longitude belongs. The text unpacks
  // well and fails only in GeoFields, so the message lacks the "fail to unpack" prefix that the
  // next case has.
  EXPECT_EQ(Run("add_observer_metadata: {geo: {location: '40.7;-73.9'}}", "{}"),
            "BUILD:Invalid lat,lon  string for add_observer_metadata: 40.7;-73.9");
  EXPECT_EQ(Run("add_observer_metadata: {overwrite: maybe}", "{}")
                .rfind("BUILD:fail to unpack the add_observer_metadata configuration: ", 0),
            0u);
}

}  // namespace
}  // namespace torva::processors::add_observer_metadata
