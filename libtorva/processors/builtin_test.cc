#include "libtorva/processors/builtin.h"

#include <gtest/gtest.h>

#include <string>

#include "libtorva/processors/testing/testing.h"

namespace torva::processors {
namespace {

// Every enrichment and further field processor is registered and builds from a small
// configuration, with a `when` condition as every action accepts one.
TEST(BuiltinTest, RegistersTheEnrichmentProcessors) {
  Registry registry;
  ASSERT_TRUE(RegisterBuiltinProcessors(registry).ok());
  const std::string when = "when: {has_fields: [x]}";
  const std::string configs[] = {
      "add_docker_metadata: {" + when + "}",
      "add_host_metadata: {netinfo.enabled: false, " + when + "}",
      "add_id: {" + when + "}",
      "add_kubernetes_metadata: {" + when + "}",
      "add_locale: {" + when + "}",
      "add_observer_metadata: {netinfo.enabled: false, " + when + "}",
      "community_id: {" + when + "}",
      "decode_csv_fields: {fields: {message: csv}, " + when + "}",
      "extract_array: {field: l, mappings: {a: 0}, " + when + "}",
      "fingerprint: {fields: [message], " + when + "}",
      "registered_domain: {field: host, target_field: domain, " + when + "}",
      "translate_sid: {field: sid, domain_target: d, " + when + "}",
  };
  for (const std::string& yaml : configs) {
    auto p = testing::BuildOne(registry, yaml);
    ASSERT_TRUE(p.ok()) << yaml << ": " << p.status().message();
    // The condition does not hold: the event passes untouched.
    RunResult r = (*p)->Run(testing::EventOf(R"({"message":"m"})"));
    ASSERT_TRUE(r.event.has_value()) << yaml;
    EXPECT_EQ(r.event->fields.String(), R"({"message":"m"})") << yaml;
  }
  // urldecode alone does not accept `when`.
  EXPECT_TRUE(testing::BuildOne(registry, "urldecode: {fields: [{from: u}]}").ok());
  // A second registration fails: the names exist already.
  EXPECT_FALSE(RegisterBuiltinProcessors(registry).ok());
}

}  // namespace
}  // namespace torva::processors
