/*
 * Builds the processor from a full and from a faulty configuration, to show that settings are
 * checked although they do not affect events.
 */
#include "libtorva/processors/add_kubernetes_metadata/add_kubernetes_metadata.h"

#include <gtest/gtest.h>

#include "libtorva/processors/testing/testing.h"

namespace torva::processors::add_kubernetes_metadata {
namespace {

using processors::testing::BuildOne;
using processors::testing::EventOf;

TEST(AddKubernetesMetadataTest, ChecksItsSettingsAndPassesEvents) {
  Registry registry;
  ASSERT_TRUE(Register(registry).ok());
  // Mixes text, a duration, lists of nested settings and a single nested setting, so that each
  // kind of field in Settings is unpacked at least once.
  auto p = BuildOne(registry,
                    "add_kubernetes_metadata: {host: node-1, namespace: web, sync_period: 5m, "
                    "indexers: [{ip_port: {}}], matchers: [{fields: {lookup_fields: [ip]}}], "
                    "default_matchers: {enabled: false}}");
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_EQ((*p)->String(), "add_kubernetes_metadata");
  RunResult r = (*p)->Run(EventOf(R"({"ip":"10.0.0.1"})"));
  ASSERT_TRUE(r.event.has_value());
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(r.event->fields.String(), R"({"ip":"10.0.0.1"})");

  p = BuildOne(registry, "add_kubernetes_metadata: {sync_period: often}");
  ASSERT_FALSE(p.ok());
  // rfind with position 0 can match only at the start, so this compares the prefix and leaves the
  // rest of the wording to the configuration code.
  EXPECT_EQ(
      p.status().message().rfind("fail to unpack the add_kubernetes_metadata configuration: ", 0),
      0u)
      << p.status().message();
}

}  // namespace
}  // namespace torva::processors::add_kubernetes_metadata
