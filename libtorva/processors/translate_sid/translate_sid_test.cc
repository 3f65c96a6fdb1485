/*
 * Runs the processor from YAML settings through a registry, first with the platform's lookup and
 * then with a fake one that knows a single account. The table tests share RunCases, which compares
 * both the returned error and the resulting fields, so a failing case also proves that the event
 * was left as expected. Settings errors, the type table and the text form are tested directly.
 */
#include "libtorva/processors/translate_sid/translate_sid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libtorva/processors/testing/testing.h"

namespace torva::processors::translate_sid {
namespace {

using processors::testing::BuildOne;
using processors::testing::EventOf;
using processors::testing::Fields;

const char kNoMapping[] = "No mapping between account names and security IDs was done.";

// An empty `error` means that Run must report success. `in` and `out` are the event's fields as
// JSON.
struct Case {
  std::string yaml;
  std::string in;
  std::string out;
  std::string error;
};

void RunCases(const Registry& registry, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto p = BuildOne(registry, c.yaml);
    // A fatal assertion leaves only this helper: the remaining cases of the table are skipped, but
    // the calling test goes on.
    ASSERT_TRUE(p.ok()) << c.yaml << ": " << p.status().message();
    RunResult r = (*p)->Run(EventOf(c.in));
    EXPECT_EQ(r.error.message(), c.error) << c.yaml << " on " << c.in;
    ASSERT_TRUE(r.event.has_value()) << c.yaml;
    // Both sides are compared as rendered text, so a stray or missing field shows up as well as a
    // wrong value.
    EXPECT_EQ(r.event->fields.String(), Fields(c.out).String()) << c.yaml << " on " << c.in;
  }
}

TEST(TranslateSidTest, EveryIdentifierFailsOnThisSystem) {
  Registry registry;
  ASSERT_TRUE(Register(registry).ok());
  // The YAML map is left open on purpose; each case appends further options or just the closing
  // brace.
  const std::string y = "translate_sid: {field: sid, account_name_target: user.name";
  RunCases(
      registry,
      {
          {y + "}", R"({"sid":"S-1-5-32-544"})", R"({"sid":"S-1-5-32-544"})", kNoMapping},
          {y + "}", R"({"sid":"S-1-15-3-1024-1065365936"})",
           R"({"sid":"S-1-15-3-1024-1065365936"})", kNoMapping},
          {y + "}", R"({"sid":"not-a-sid"})", R"({"sid":"not-a-sid"})",
           "The security ID structure is invalid."},
          {y + "}", R"({"sid":5})", R"({"sid":5})", "SID field value is not a string"},
          {y + "}", R"({})", R"({})", "key not found"},
          {y + ", ignore_missing: true}", R"({})", R"({})", ""},
          {y + ", ignore_missing: true}", R"({"sid":"S-1-5-18"})", R"({"sid":"S-1-5-18"})",
           kNoMapping},
          {y + ", ignore_failure: true}", R"({"sid":"S-1-5-18"})", R"({"sid":"S-1-5-18"})", ""},
      });
}

// The fake lookup makes the writes reachable: type 4 must come out as "Alias", and a target that
// is not configured must leave no key behind.
TEST(TranslateSidTest, WritesOnlyTheConfiguredTargets) {
  int lookups = 0;
  // The registered constructor captures `lookup` by reference, and `lookup` captures the counter
  // the same way, so both have to outlive the constructor's use; as locals of this test they do.
  AccountLookup lookup = [&](std::string_view sid) -> platform::Result<platform::Account> {
    ++lookups;
    if (sid != "S-1-5-32-544") return platform::NoAccountMapping();
    return platform::Account{"Administrators", "BUILTIN", 4};
  };
  Registry registry;
  ASSERT_TRUE(
      registry
          .Register("translate_sid",
                    [&](const cfg::Config& settings) { return NewWithLookup(settings, lookup); })
          .ok());
  RunCases(registry,
           {
               {"translate_sid: {field: sid, account_type_target: t}", R"({"sid":"S-1-5-32-544"})",
                R"({"sid":"S-1-5-32-544","t":"Alias"})", ""},
               {"translate_sid: {field: sid, account_name_target: nm, account_type_target: t, "
                "domain_target: d}",
                R"({"sid":"S-1-5-32-544"})",
                R"({"sid":"S-1-5-32-544","nm":"Administrators","t":"Alias","d":"BUILTIN"})", ""},
               // Every write is tried; the failures are joined and the successful writes stay.
               {"translate_sid: {field: sid, account_name_target: x.n, account_type_target: t, "
                "domain_target: y.d}",
                R"({"sid":"S-1-5-32-544","x":1,"y":2})",
                R"({"sid":"S-1-5-32-544","x":1,"y":2,"t":"Alias"})",
                "2 errors: expected map but type is int64; expected map but type is int64"},
           });
  // A capability identifier is never looked up.
  lookups = 0;
  auto p = BuildOne(registry, "translate_sid: {field: sid, domain_target: d}");
  ASSERT_TRUE(p.ok());
  RunResult r = (*p)->Run(EventOf(R"({"sid":"S-1-15-3-1"})"));
  EXPECT_EQ(r.error.message(), kNoMapping);
  // The message alone would not prove the shortcut, because the fake answers unknown identifiers
  // with the same error. The counter shows that it was not called.
  EXPECT_EQ(lookups, 0);
}

TEST(TranslateSidTest, TypeNamesSettingsAndText) {
  EXPECT_EQ(AccountTypeName(0), "");
  EXPECT_EQ(AccountTypeName(1), "User");
  EXPECT_EQ(AccountTypeName(5), "Well Known Group");
  EXPECT_EQ(AccountTypeName(11), "Logon Session");
  // The first number past the table, which has to come back as decimal text.
  EXPECT_EQ(AccountTypeName(12), "12");

  Registry registry;
  ASSERT_TRUE(Register(registry).ok());
  auto p = BuildOne(registry, "translate_sid: {field: sid}");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.status().message(),
            "fail to unpack the translate_sid configuration: at least one target field must be "
            "configured (set account_name_target, account_type_target, and/or domain_target)");
  // A target is set but `field` is not, so the unpack error must appear under the prefix, not the
  // one about targets.
  p = BuildOne(registry, "translate_sid: {account_name_target: nm}");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.status().message(),
            "fail to unpack the translate_sid configuration: missing required field accessing "
            "'processors.0.translate_sid.field'");
  p = BuildOne(registry, "translate_sid: {field: sid, domain_target: d}");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->String(),
            "translate_sid=[field=sid, account_name_target=, account_type_target=, "
            "domain_target=d]");
}

}  // namespace
}  // namespace torva::processors::translate_sid
