/*
 * Covers the processor through a registry and YAML settings, and the decoder by direct calls. The
 * fixture registers the processor anew for each test, and RunCases compares the returned error and
 * the complete field map for every row. The failure rows matter most: they pin down that the event
 * gets the prefixed message while the caller gets the bare one, and that earlier pairs are rolled
 * back.
 */
#include "libtorva/processors/urldecode/urldecode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libtorva/processors/testing/testing.h"

namespace torva::processors::urldecode {
namespace {

using processors::testing::BuildOne;
using processors::testing::EventOf;
using processors::testing::Fields;

class UrlDecodeTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against an empty registry.
  void SetUp() override { ASSERT_TRUE(Register(registry_).ok()); }

  // `in` and `out` are JSON field maps; an empty `error` stands for success.
  struct Case {
    std::string yaml;
    std::string in;
    std::string out;
    std::string error;
  };

  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      auto p = BuildOne(registry_, c.yaml);
      ASSERT_TRUE(p.ok()) << c.yaml << ": " << p.status().message();
      RunResult r = (*p)->Run(EventOf(c.in));
      EXPECT_EQ(r.error.message(), c.error) << c.yaml << " on " << c.in;
      // Guards the dereference below. Like the assertion above, it leaves RunCases at the first
      // failing row and skips the rest.
      ASSERT_TRUE(r.event.has_value()) << c.yaml;
      EXPECT_EQ(r.event->fields.String(), Fields(c.out).String()) << c.yaml << " on " << c.in;
    }
  }

  Registry registry_;
};

TEST_F(UrlDecodeTest, DecodesPairs) {
  RunCases({
      {"urldecode: {fields: [{from: u, to: d}]}", R"({"u":"a%20b+c"})",
       R"({"u":"a%20b+c","d":"a b c"})", ""},
      {"urldecode: {fields: [{from: u}]}", R"({"u":"%2Fpath%3fq%3D1%c3%a4"})",
       R"({"u":"/path?q=1\u00e4"})", ""},
      {"urldecode: {fields: [{from: a}, {from: b, to: c.d}]}", R"({"a":"x%21","b":"%7e"})",
       R"({"a":"x!","b":"%7e","c":{"d":"~"}})", ""},
      {"urldecode: {fields: [{from: u, to: d}], ignore_missing: true}", R"({"x":1})", R"({"x":1})",
       ""},
  });
}

// With `fail_on_error` left on, "%41" has already become "A" when "%zz1" fails, and the expected
// map shows "%41" again. The same input with the option off keeps the "A" and reports no error.
TEST_F(UrlDecodeTest, FailuresRestoreTheFieldsAndSetTheMessage) {
  const std::string kPrefix = "failed to decode fields in urldecode processor: ";
  // This text is pasted into a JSON string, hence the backslashes before the quotes inside a raw
  // literal. The `error` column holds the plain message, where the backslashes are only C++
  // escapes.
  const std::string kPercent = R"(error trying to URL-decode 100%: invalid URL escape \"%\")";
  RunCases({
      {"urldecode: {fields: [{from: u}]}", R"({"u":"100%"})",
       R"({"u":"100%","error":{"message":")" + kPrefix + kPercent + R"("}})",
       "error trying to URL-decode 100%: invalid URL escape \"%\""},
      // The first pair is undone when the second fails.
      {"urldecode: {fields: [{from: a}, {from: u}]}", R"({"a":"%41","u":"%zz1"})",
       R"({"a":"%41","u":"%zz1","error":{"message":")" + kPrefix +
           R"(error trying to URL-decode %zz1: invalid URL escape \"%zz\""}})",
       "error trying to URL-decode %zz1: invalid URL escape \"%zz\""},
      {"urldecode: {fields: [{from: a}, {from: u}], fail_on_error: false}",
       R"({"a":"%41","u":"%zz1"})", R"({"a":"A","u":"%zz1"})", ""},
      {"urldecode: {fields: [{from: num}]}", R"({"num":5})",
       R"({"num":5,"error":{"message":")" + kPrefix +
           R"(invalid type for `from`, expecting a string received int64"}})",
       "invalid type for `from`, expecting a string received int64"},
      {"urldecode: {fields: [{from: m}]}", R"({})",
       R"({"error":{"message":")" + kPrefix +
           R"(could not fetch value for key: m, Error: key not found"}})",
       "could not fetch value for key: m, Error: key not found"},
      {"urldecode: {fields: [{from: u, to: s.x}]}", R"({"u":"a","s":"t"})",
       R"({"u":"a","s":"t","error":{"message":")" + kPrefix +
           R"(could not put value: a: s.x, expected map but type is string"}})",
       "could not put value: a: s.x, expected map but type is string"},
  });
}

TEST_F(UrlDecodeTest, UnescapeRules) {
  EXPECT_EQ(QueryUnescape("").value(), "");
  // The explicit length is needed because the expected string starts with a NUL, which would
  // otherwise end it at once.
  EXPECT_EQ(QueryUnescape("%00%ff+").value(), std::string("\0\xff ", 3));
  EXPECT_EQ(QueryUnescape("%4").status().message(), "invalid URL escape \"%4\"");
  // Exactly three characters are quoted from the bad "%": the "a" before it and the "b" after it
  // are left out.
  EXPECT_EQ(QueryUnescape("a%g1b").status().message(), "invalid URL escape \"%g1\"");
}

TEST_F(UrlDecodeTest, ChecksAndText) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  // The first two errors come from the checks around the constructor and so lack the "failed to
  // unpack" prefix; the third gets past them and fails in New.
  const Case cases[] = {
      {"urldecode: {fields: [{from: a}], when: {has_fields: [a]}}",
       "unexpected when option in processors.0.urldecode"},
      {"urldecode: {ignore_missing: true}", "missing fields option in processors.0.urldecode"},
      {"urldecode: {fields: [{to: a}]}",
       "failed to unpack the configuration of urldecode processor: missing required field "
       "accessing 'processors.0.urldecode.fields.0.from'"},
  };
  for (const Case& c : cases) {
    auto p = BuildOne(registry_, c.yaml);
    ASSERT_FALSE(p.ok()) << c.yaml;
    EXPECT_EQ(p.status().message(), c.want) << c.yaml;
  }
  auto p = BuildOne(registry_, "urldecode: {fields: [{from: a, to: b}, {from: c}]}");
  ASSERT_TRUE(p.ok());
  // An omitted `to` is printed as empty, not as the source field it falls back to when decoding.
  EXPECT_EQ((*p)->String(), "urldecode=[{From:a To:b} {From:c To:}]");
}

}  // namespace
}  // namespace torva::processors::urldecode
