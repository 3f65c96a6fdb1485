/*
 * Tests the suffix lookup by itself and then the processor around it. The lookup cases call
 * RegisteredDomain directly and use the real list of the system's libpsl, so they depend on its
 * rules for names such as co.uk and kawasaki.jp. The processor cases build from YAML with a
 * registry of their own, run one event given as JSON, and compare the error text and the resulting
 * fields.
 */
#include "libtorva/processors/registered_domain/registered_domain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libtorva/processors/registered_domain/public_suffix.h"
#include "libtorva/processors/testing/testing.h"

namespace torva::processors::registered_domain {
namespace {

using processors::testing::BuildOne;
using processors::testing::EventOf;
using processors::testing::Fields;

TEST(PublicSuffixTest, RegisteredDomains) {
  struct Case {
    std::string host;
    std::string want;  // "" when the lookup fails
  };
  // In "a.b.example.co.uk" the suffix is co.uk, so one more label gives "example.co.uk" and a.b is
  // cut. In "x.y.kawasaki.jp" the wildcard makes y.kawasaki.jp the suffix, so x is the one extra
  // label and the whole name comes back. A name that is only a suffix, such as "com", has no label
  // left to add and fails.
  const Case cases[] = {
      {"www.example.com", "example.com"},
      {"example.com", "example.com"},
      {"a.b.example.co.uk", "example.co.uk"},
      // Wildcard and exception rules of the list: *.kawasaki.jp except city.kawasaki.jp.
      {"x.y.kawasaki.jp", "x.y.kawasaki.jp"},
      {"a.city.kawasaki.jp", "city.kawasaki.jp"},
      // The private section counts: github.io is a public suffix.
      {"user.github.io", "user.github.io"},
      {"www.user.github.io", "user.github.io"},
      // Unknown top-level labels are suffixes of one label.
      {"host.internal-tld", "host.internal-tld"},
      // No case folding: "UK" is no known suffix, so "CO.UK" is the registered domain.
      {"WWW.EXAMPLE.CO.UK", "CO.UK"},
      {"www.Example.com", "Example.com"},
      {"com", ""},
      {"co.uk", ""},
      {"github.io", ""},
      {"", ""},
      {".example.com", ""},
      {"example.com.", ""},
      {"www..example.com", ""},
  };
  for (const Case& c : cases) {
    auto got = RegisteredDomain(c.host);
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok()) << c.host << " gave " << (got.ok() ? *got : "");
    } else {
      // Stops here on a failed lookup, because the next line dereferences the result.
      ASSERT_TRUE(got.ok()) << c.host << ": " << got.status().message();
      EXPECT_EQ(*got, c.want) << c.host;
    }
  }
  // The table only tells failure from success. These two lines pin the messages of the two kinds
  // of failure.
  EXPECT_EQ(RegisteredDomain("co.uk").status().message(), "domain \"co.uk\" is a public suffix");
  EXPECT_EQ(RegisteredDomain("a..b").status().message(), "empty label in domain \"a..b\"");
}

class RegisteredDomainTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Register(registry_).ok()); }

  struct Case {
    std::string yaml;
    std::string in;
    std::string out;
    std::string error;
  };

  // Runs each case with a newly built processor. An empty `error` means success, since an OK
  // status has an empty message.
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      auto p = BuildOne(registry_, c.yaml);
      ASSERT_TRUE(p.ok()) << c.yaml << ": " << p.status().message();
      RunResult r = (*p)->Run(EventOf(c.in));
      EXPECT_EQ(r.error.message(), c.error) << c.yaml << " on " << c.in;
      // The event must come back in failing cases too, so `out` is given for them as well and
      // there equals the input.
      ASSERT_TRUE(r.event.has_value()) << c.yaml;
      // The expected JSON is parsed and printed by the same String() as the event, so its spacing
      // doesn't matter.
      EXPECT_EQ(r.event->fields.String(), Fields(c.out).String()) << c.yaml << " on " << c.in;
    }
  }

  Registry registry_;
};

TEST_F(RegisteredDomainTest, WritesTheDomainOrFails) {
  // Left without its closing brace, so that a case can add "}" or further settings first.
  const std::string y = "registered_domain: {field: host, target_field: domain";
  // Each kind of failure is tried with and without the flags. A host of 5 still fails under
  // `ignore_missing`, since the field is there, and passes under `ignore_failure`. In the last
  // case `d` holds 1, so `d.x` can't be created below it, and the event keeps its old fields.
  RunCases({
      {y + "}", R"({"host":"www.example.co.uk"})",
       R"({"host":"www.example.co.uk","domain":"example.co.uk"})", ""},
      {y + "}", R"({"host":"co.uk"})", R"({"host":"co.uk"})",
       "failed to determine the registered domain: domain \"co.uk\" is a public suffix"},
      {y + ", ignore_failure: true}", R"({"host":"co.uk"})", R"({"host":"co.uk"})", ""},
      {y + "}", R"({"host":5})", R"({"host":5})",
       "registered_domain source field [host] is not a string"},
      {y + ", ignore_missing: true}", R"({"host":5})", R"({"host":5})",
       "registered_domain source field [host] is not a string"},
      {y + ", ignore_failure: true}", R"({"host":5})", R"({"host":5})", ""},
      {y + "}", R"({})", R"({})", "registered_domain source field [host] not found: key not found"},
      {y + ", ignore_missing: true}", R"({})", R"({})", ""},
      {y + ", ignore_failure: true}", R"({})", R"({})", ""},
      {"registered_domain: {field: host, target_field: d.x}", R"({"host":"a.example.com","d":1})",
       R"({"host":"a.example.com","d":1})",
       "failed to write registered domain to target field [d.x]: expected map but type is int64"},
  });
}

TEST_F(RegisteredDomainTest, SettingsAndText) {
  auto p = BuildOne(registry_, "registered_domain: {field: host}");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.status().message(),
            "fail to unpack the registered_domain processor configuration: missing required field "
            "accessing 'processors.0.registered_domain.target_field'");
  // Leaves out both flags, so the text below also shows that they default to false.
  p = BuildOne(registry_, "registered_domain: {field: url.domain, target_field: d, id: rd1}");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->String(),
            R"(registered_domain={"Field":"url.domain","TargetField":"d","IgnoreMissing":false,)"
            R"("IgnoreFailure":false,"ID":"rd1"})");
}

}  // namespace
}  // namespace torva::processors::registered_domain
