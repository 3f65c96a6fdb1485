/*
 * Compares the document byte for byte for an integer, a string, a bool and a published variable,
 * then checks that the real process variables parse as JSON beside an empty registry.
 */
#include "libtorva/service/debug_vars.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "libtorva/monitoring/metrics.h"

namespace torva::service {
namespace {

TEST(DebugVarsDocumentTest, FlatDottedNamesQuotedStringsPlainNumbersThenPublishedVars) {
  monitoring::Registry root;
  monitoring::NewInt(&root, "libtorva.config.scans")->Set(3);
  // The quote inside the value shows that strings are escaped.
  monitoring::NewString(&root, "libtorva.info.name")->Set("a\"b");
  monitoring::NewBool(&root, "up")->Set(true);
  // The published value is JSON text already, so it must come out as a list and not as a quoted
  // string.
  std::string doc = DebugVarsDocument(root, {{"cmdline", "[\"x\"]"}});
  EXPECT_EQ(doc,
            "{\n"
            "\"libtorva.config.scans\": 3,\n"
            "\"libtorva.info.name\": \"a\\\"b\",\n"
            "\"up\": true,\n"
            "\"cmdline\": [\"x\"]\n"
            "}");
}

TEST(DebugVarsDocumentTest, EmptyRegistryAndProcessVarsStillMakeValidJson) {
  monitoring::Registry root;
  auto doc = nlohmann::json::parse(DebugVarsDocument(root, ProcessVars()));
  ASSERT_TRUE(doc.contains("cmdline"));
  EXPECT_TRUE(doc["cmdline"].is_array());
  EXPECT_FALSE(doc["cmdline"].empty());
  EXPECT_TRUE(doc["memstats"]["Alloc"].is_number());
}

}  // namespace
}  // namespace torva::service
