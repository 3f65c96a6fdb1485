/*
 * Checks the processor from configuration text to finished event, against the real machine and
 * against a counting loader. The fixture registers the processor before each test; its Run builds
 * one from YAML and passes it a single event, and Text reads a field back. The cache test calls
 * NewWithLoader directly, because loads can be counted only with a loader of its own.
 */
#include "libtorva/processors/add_host_metadata/add_host_metadata.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "libtorva/processors/testing/testing.h"

namespace torva::processors::add_host_metadata {
namespace {

using common::MapStr;
using common::Value;
using processors::testing::BuildOne;
using processors::testing::EventOf;

class AddHostMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Register(registry_).ok()); }

  // Uses EXPECT because ASSERT needs a function that returns void. The early return keeps a failed
  // build from being dereferenced; the caller then gets an empty event and its own checks go on.
  torva::Event Run(const std::string& yaml, const std::string& in = "{}") {
    auto p = BuildOne(registry_, yaml);
    EXPECT_TRUE(p.ok()) << p.status().message();
    if (!p.ok()) return {};
    RunResult r = (*p)->Run(EventOf(in));
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_TRUE(r.event.has_value());
    return r.event ? std::move(*r.event) : torva::Event{};
  }

  // Strings come back without quotes and other values in their String form, so the number 1 gives
  // "1". An absent key gives "<missing>", which the tests compare with to prove that a field was
  // not added.
  static std::string Text(const torva::Event& e, const std::string& key) {
    auto v = e.GetValue(key);
    if (!v.ok()) return "<missing>";
    return v->is_string() ? *v->AsString() : v->String();
  }

  Registry registry_;
};

TEST_F(AddHostMetadataTest, AddsThisHostsFacts) {
  torva::Event e = Run("add_host_metadata: {}");
  // One byte is held back from gethostname, so the zeroed array stays terminated even when a name
  // fills the rest.
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof(name) - 1), 0);
  struct utsname uts {};
  ASSERT_EQ(::uname(&uts), 0);
  EXPECT_EQ(Text(e, "host.hostname"), name);
  EXPECT_EQ(Text(e, "host.architecture"), uts.machine);
  EXPECT_EQ(Text(e, "host.os.kernel"), uts.release);
  for (const char* key :
       {"host.os.platform", "host.os.version", "host.os.family", "host.os.name"}) {
    EXPECT_NE(Text(e, key), "<missing>") << key;
  }
  // The identifier is compared only where this file can be read and holds a word; elsewhere
  // host.id is not checked.
  std::ifstream machine_id("/etc/machine-id");
  std::string id;
  if (machine_id >> id) {
    EXPECT_EQ(Text(e, "host.id"), id);
  }
  // Only the positive case is tested: without this marker file nothing is expected of
  // host.containerized.
  if (::access("/.dockerenv", F_OK) == 0) {
    EXPECT_EQ(Text(e, "host.containerized"), "true");
  }
  // Lists of texts when the host has non-loopback interfaces; never the loopback address.
  NetFacts net = ReadNetFacts();
  // An empty list leaves its key out of the facts, so GetValue is asked only when there is an
  // address to find.
  if (!net.ips.empty()) {
    EXPECT_EQ(e.GetValue("host.ip").value(), Value::Strings(net.ips));
  }
  if (!net.macs.empty()) {
    EXPECT_EQ(e.GetValue("host.mac").value(), Value::Strings(net.macs));
  }
  // No name is configured, so host.hostname is filled but host.name is not.
  EXPECT_EQ(Text(e, "host.name"), "<missing>");
}

TEST_F(AddHostMetadataTest, SettingsShapeTheFacts) {
  // The city_name is a single blank and so must be missing from host.geo, while the location keeps
  // its inner blank as written.
  torva::Event e =
      Run("add_host_metadata: {netinfo.enabled: false, name: web-7, geo: {name: dc-1, location: "
          "'40.7, -73.9', city_name: ' '}}",
          R"({"host":{"name":"old","extra":1},"message":"m"})");
  EXPECT_EQ(Text(e, "host.ip"), "<missing>");
  EXPECT_EQ(Text(e, "host.mac"), "<missing>");
  EXPECT_EQ(Text(e, "host.name"), "web-7");
  EXPECT_EQ(Text(e, "host.extra"), "1");  // merged, not replaced
  EXPECT_EQ(Text(e, "message"), "m");
  EXPECT_EQ(e.GetValue("host.geo").value().String(), R"({"location":"40.7, -73.9","name":"dc-1"})");
  // Without `name`, an event's own host.name stays.
  e = Run("add_host_metadata: {netinfo.enabled: false}", R"({"host":{"name":"old"}})");
  EXPECT_EQ(Text(e, "host.name"), "old");
}

TEST_F(AddHostMetadataTest, CachedFactsAndFailures) {
  // Both variables are captured by reference, so the processor's copy of the loader sees changes
  // made here between runs.
  int loads = 0;
  bool fail = false;
  HostLoader loader = [&](const HostSettings& s) -> platform::Result<MapStr> {
    ++loads;
    if (fail) return platform::Status::Error("cannot read host facts");
    return MapStr{{"host", Value(MapStr{{"hostname", Value("h" + std::to_string(loads))},
                                        {"name", Value(s.name)}})}};
  };
  // A ttl of 0 makes every Get load: building takes load 1, the first event load 2 and the second
  // load 3, hence h2 and h3 below.
  auto cfg = cfg::NewConfigFrom("cache.ttl: 0\nname: nm");
  ASSERT_TRUE(cfg.ok());
  auto p = NewWithLoader(*cfg, loader);
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_EQ(loads, 1);  // loaded when built
  RunResult r = (*p)->Run(EventOf("{}"));
  ASSERT_TRUE(r.event.has_value());
  EXPECT_EQ(r.event->fields.String(), R"({"host":{"hostname":"h2","name":"nm"}})");
  r = (*p)->Run(EventOf("{}"));
  EXPECT_EQ(r.event->fields.String(), R"({"host":{"hostname":"h3","name":"nm"}})");
  fail = true;
  r = (*p)->Run(EventOf("{}"));
  // The fourth load fails, and the event is dropped although earlier facts were loaded: with an
  // expired cache the error wins over old facts.
  EXPECT_FALSE(r.event.has_value());
  EXPECT_EQ(r.error.message(), "cannot read host facts");

  // A failure while building is ignored; with the default ttl the facts are then loaded once.
  loads = 0;
  fail = false;
  auto defaults = cfg::NewConfigFrom("{}");
  p = NewWithLoader(*defaults, loader);
  ASSERT_TRUE(p.ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*p)->Run(EventOf("{}")).event.has_value());
  // The default ttl is five minutes, so the load made while building serves all three events.
  EXPECT_EQ(loads, 1);
}

TEST_F(AddHostMetadataTest, BuildErrorsAndText) {
  // "north" unpacks as text and fails only in the location check, so its message has no unpacking
  // prefix. "soon" below cannot become a duration and fails earlier, with the prefix.
  auto p = BuildOne(registry_, "add_host_metadata: {geo: {location: north}}");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.status().message(), "Invalid lat,lon  string for add_observer_metadata: north");
  p = BuildOne(registry_, "add_host_metadata: {cache.ttl: soon}");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.status().message().rfind("fail to unpack the add_host_metadata configuration: ", 0),
            0u)
      << p.status().message();
  p = BuildOne(registry_, "add_host_metadata: {netinfo.enabled: false, cache.ttl: 90s}");
  ASSERT_TRUE(p.ok());
  // The duration is formatted anew and not echoed: 90s prints as 1m30s.
  EXPECT_EQ((*p)->String(), "add_host_metadata=[netinfo.enabled=[false], cache.ttl=[1m30s]]");
}

}  // namespace
}  // namespace torva::processors::add_host_metadata
