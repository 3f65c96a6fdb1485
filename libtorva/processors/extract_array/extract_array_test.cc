/*
 * Runs the processor as a configuration would build it, from YAML text through the registry, and
 * compares the resulting event and error text. RunCases drives tables of input and expected output
 * for copying and for fields that are not lists. A separate test covers settings that must be
 * refused and the processor's printed form.
 */
#include "libtorva/processors/extract_array/extract_array.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libtorva/processors/testing/testing.h"

namespace torva::processors::extract_array {
namespace {

using processors::testing::BuildOne;
using processors::testing::EventOf;
using processors::testing::Fields;

class ExtractArrayTest : public ::testing::Test {
 protected:
  // Each test gets its own fixture and so a fresh registry, which must hold the processor before
  // BuildOne can find it by name.
  void SetUp() override { ASSERT_TRUE(Register(registry_).ok()); }

  struct Case {
    // Text of a single processor entry, built anew for each case.
    std::string yaml;
    std::string in;
    std::string out;
    // Empty when the run must succeed; otherwise the full message, compared exactly.
    std::string error;
  };

  // Checks error and event together, because a failing run must also hand back an event with the
  // expected content.
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      auto p = BuildOne(registry_, c.yaml);
      // The YAML goes into the message, as the failing line number alone would not tell which
      // table row broke.
      ASSERT_TRUE(p.ok()) << c.yaml << ": " << p.status().message();
      RunResult r = (*p)->Run(EventOf(c.in));
      EXPECT_EQ(r.error.message(), c.error) << c.yaml << " on " << c.in;
      // Has to be an ASSERT, since the next line dereferences the event.
      ASSERT_TRUE(r.event.has_value()) << c.yaml;
      // Both sides are printed by String(), so the comparison does not depend on spacing in the
      // literal.
      EXPECT_EQ(r.event->fields.String(), Fields(c.out).String()) << c.yaml << " on " << c.in;
    }
  }

  Registry registry_;
};

// Several inputs appear both with and without a flag, to pin down what that flag changes. With l =
// [1,2] and b already set, a is written first and b then fails: by default a is gone from the
// result, while with fail_on_error off a = 1 stays and b keeps 9. With overwrite_keys, b becomes
// 2.
TEST_F(ExtractArrayTest, CopiesElements) {
  // The closing brace is left off so that cases can append further options before it.
  const std::string kIps =
      "extract_array: {field: ips, mappings: {source.ip: 0, destination.ip: 1}";
  const std::string kThree = R"({"ips":["10.0.0.1","10.0.0.2","10.0.0.3"]})";
  RunCases({
      {kIps + "}", kThree,
       R"({"ips":["10.0.0.1","10.0.0.2","10.0.0.3"],"source":{"ip":"10.0.0.1"},)"
       R"("destination":{"ip":"10.0.0.2"}})",
       ""},
      // Too short: with fail_on_error the event comes back as it was before the processor.
      {kIps + "}", R"({"ips":["10.0.0.1"]})", R"({"ips":["10.0.0.1"]})",
       "index 1 exceeds length of 1 when processing mapping for field destination.ip"},
      {kIps + ", fail_on_error: false}", R"({"ips":["10.0.0.1"]})",
       R"({"ips":["10.0.0.1"],"source":{"ip":"10.0.0.1"}})", ""},
      // Empty elements are skipped with omit_empty; zero and false are not empty.
      {"extract_array: {field: l, omit_empty: true, mappings: {a: 0, b: 1, c: 2, d: 3, e: 4, f: "
       "5}}",
       R"({"l":["",0,null,[],{},false]})", R"({"l":["",0,null,[],{},false],"b":0,"f":false})", ""},
      {"extract_array: {field: l, mappings: {a: 0, b: 1}}", R"({"l":["",{"k":[1]}]})",
       R"({"l":["",{"k":[1]}],"a":"","b":{"k":[1]}})", ""},
      // A target that exists.
      {"extract_array: {field: l, mappings: {a: 0, b: 1}}", R"({"l":[1,2],"b":9})",
       R"({"l":[1,2],"b":9})",
       "target field b already has a value. Set the overwrite_keys flag or drop/rename the field "
       "first"},
      {"extract_array: {field: l, mappings: {a: 0, b: 1}, fail_on_error: false}",
       R"({"l":[1,2],"b":9})", R"({"l":[1,2],"a":1,"b":9})", ""},
      {"extract_array: {field: l, mappings: {a: 0, b: 1}, overwrite_keys: true}",
       R"({"l":[1,2],"b":9})", R"({"l":[1,2],"a":1,"b":2})", ""},
      // The field itself may be a target: later mappings still read the original list.
      {"extract_array: {field: l, mappings: {l: 1, m: 0}, overwrite_keys: true}", R"({"l":[1,2]})",
       R"({"l":2,"m":1})", ""},
      {"extract_array: {field: l, mappings: {s.x: 0}}", R"({"l":[1],"s":"t"})",
       R"({"l":[1],"s":"t"})", "failed setting field s.x: expected map but type is string"},
  });
}

// Separates a field that is absent from one that has the wrong type. The absent field gives the
// same error with fail_on_error on or off and passes only with ignore_missing. A map or text that
// is present is a type error, which ignore_missing does not silence.
TEST_F(ExtractArrayTest, FieldThatIsNoList) {
  // Left open like the mapping text above, for options to be added.
  const std::string kYaml = "extract_array: {field: f, mappings: {a: 0}";
  RunCases({
      {kYaml + "}", R"({"f":"text"})", R"({"f":"text"})",
       "unsupported type for field f: got: string needed: array"},
      {kYaml + "}", R"({"f":null})", R"({"f":null})",
       "unsupported type for field f: got: null needed: array"},
      {kYaml + ", fail_on_error: false}", R"({"f":"text"})", R"({"f":"text"})", ""},
      {kYaml + "}", R"({"g":1})", R"({"g":1})", "could not fetch value for field f: key not found"},
      {kYaml + ", fail_on_error: false}", R"({"g":1})", R"({"g":1})",
       "could not fetch value for field f: key not found"},
      {kYaml + ", ignore_missing: true}", R"({"g":1})", R"({"g":1})", ""},
      {kYaml + ", ignore_missing: true}", R"({"f":{"x":1}})", R"({"f":{"x":1}})",
       "unsupported type for field f: got: MapStr needed: array"},
  });
}

// Bad indexes and an empty map are refused by New; absent or unknown options are refused by the
// checks wrapped around it in Register, whose messages name the place in the configuration.
TEST_F(ExtractArrayTest, BuildErrorsAndText) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  const Case cases[] = {
      {"extract_array: {field: f, mappings: {a: x}}",
       "bad extract_array mapping for field a: x is not a positive integer"},
      {"extract_array: {field: f, mappings: {a: -1}}",
       "bad extract_array mapping for field a: -1 is not a positive integer"},
      {"extract_array: {field: f, mappings: {a: 1.5}}",
       "bad extract_array mapping for field a: 1.5 is not a positive integer"},
      {"extract_array: {field: f, mappings: {}}", "no mappings defined in extract_array processor"},
      {"extract_array: {mappings: {a: 0}}", "missing field option in processors.0.extract_array"},
      {"extract_array: {field: f}", "missing mappings option in processors.0.extract_array"},
      {"extract_array: {field: f, mappings: {a: 0}, target: t}",
       "unexpected target option in processors.0.extract_array"},
  };
  for (const Case& c : cases) {
    auto p = BuildOne(registry_, c.yaml);
    ASSERT_FALSE(p.ok()) << c.yaml;
    EXPECT_EQ(p.status().message(), c.want) << c.yaml;
  }
  // The quoted '2' shows that numeric text is accepted, and the shuffled indexes show the sort:
  // written as z, b, a, printed as z, a, b.
  auto p = BuildOne(registry_, "extract_array: {field: f, mappings: {z: 0, b: '2', a: 1}}");
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_EQ((*p)->String(), "extract_array={field=f, mappings=[{0 z} {1 a} {2 b}]}");
}

}  // namespace
}  // namespace torva::processors::extract_array
