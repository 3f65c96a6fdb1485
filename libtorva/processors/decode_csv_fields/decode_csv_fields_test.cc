/*
 * Tests the processor from its YAML settings to the event it hands back. The fixture registers it
 * in a fresh registry for each test, and BuildOne makes a processor from that registry. RunCases
 * runs table cases and compares the error text and the resulting fields. Metadata targets, refused
 * settings and the printed form have tests of their own, because RunCases looks only at event
 * fields and expects each build to succeed.
 */
#include "libtorva/processors/decode_csv_fields/decode_csv_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libtorva/processors/testing/testing.h"

namespace torva::processors::decode_csv_fields {
namespace {

using processors::testing::BuildOne;
using processors::testing::EventOf;
using processors::testing::Fields;

class DecodeCsvFieldsTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test goes on with an unfilled
  // registry.
  void SetUp() override { ASSERT_TRUE(Register(registry_).ok()); }

  // `in` and `out` are JSON objects holding the event's fields before and after the run.
  struct Case {
    std::string yaml;
    std::string in;
    std::string out;    // the fields handed back
    std::string error;  // "" for none
  };

  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      auto p = BuildOne(registry_, c.yaml);
      // Ends the whole table at the first case that does not build, while the EXPECT checks below
      // let later cases run.
      ASSERT_TRUE(p.ok()) << c.yaml << ": " << p.status().message();
      RunResult r = (*p)->Run(EventOf(c.in));
      EXPECT_EQ(r.error.message(), c.error) << c.yaml << " on " << c.in;
      // Holds for failing cases too, since Run gives the event back along with the error. It must
      // come before the dereference below.
      ASSERT_TRUE(r.event.has_value()) << c.yaml;
      // The expected JSON is parsed and printed again, so both sides are compared in the same
      // printed form.
      EXPECT_EQ(r.event->fields.String(), Fields(c.out).String()) << c.yaml << " on " << c.in;
    }
  }

  Registry registry_;
};

TEST_F(DecodeCsvFieldsTest, DecodesIntoTargets) {
  // The outer brace is left open so that each case can add options before closing it.
  const std::string kMap = "decode_csv_fields: {fields: {message: csv}";
  RunCases({
      {kMap + "}", R"({"message":"a,b,c"})", R"({"csv":["a","b","c"],"message":"a,b,c"})", ""},
      {kMap + "}", R"({"message":"\"a,b\",c"})", R"({"csv":["a,b","c"],"message":"\"a,b\",c"})",
       ""},
      {kMap + "}", R"({"message":"a, b"})", R"({"csv":["a"," b"],"message":"a, b"})", ""},
      {kMap + ", trim_leading_space: true}", R"({"message":"a, b"})",
       R"({"csv":["a","b"],"message":"a, b"})", ""},
      {kMap + "}", R"({"message":"a,b\nc,d"})", R"({"csv":["a","b"],"message":"a,b\nc,d"})", ""},
      {kMap + ", separator: ';'}", R"({"message":"a,b"})", R"({"csv":["a,b"],"message":"a,b"})",
       ""},
      // Into the source itself, even without overwrite_keys.
      {"decode_csv_fields: {fields: {message: message}}", R"({"message":"a,b"})",
       R"({"message":["a","b"]})", ""},
      {kMap + ", overwrite_keys: true}", R"({"message":"a","csv":1})",
       R"({"csv":["a"],"message":"a"})", ""},
      // Nested sources and targets, metadata included.
      {"decode_csv_fields: {fields: {json: {line: out.list}}}", R"({"json":{"line":"x,y"}})",
       R"({"json":{"line":"x,y"},"out":{"list":["x","y"]}})", ""},
      {kMap + ", ignore_missing: true}", R"({"other":1})", R"({"other":1})", ""},
  });
}

// Covers failures from fetching the value through to PutValue. The fields come back unchanged in
// each case but the last, where fail_on_error is off and the list written for entry a stays
// although entry b fails.
TEST_F(DecodeCsvFieldsTest, FailuresAndTheirUndo) {
  const std::string kMap = "decode_csv_fields: {fields: {message: csv}";
  // The empty separator builds and fails only when a text is decoded. The target csv.x gets past
  // the overwrite check, as the string in csv has nothing under it, and then fails in PutValue.
  RunCases({
      {kMap + "}", R"({"message":""})", R"({"message":""})",
       "error decoding CSV from field message: no record in text"},
      {kMap + ", separator: ''}", R"({"message":"a"})", R"({"message":"a"})",
       "error decoding CSV from field message: invalid field delimiter"},
      {kMap + "}", R"({"message":5})", R"({"message":5})", "field message is not of string type"},
      {kMap + "}", R"({"other":1})", R"({"other":1})",
       "could not fetch value for field message: key not found"},
      {kMap + "}", R"({"message":"a","csv":1})", R"({"message":"a","csv":1})",
       "target field csv already has a value. Set the overwrite_keys flag or drop/rename the "
       "field first"},
      {"decode_csv_fields: {fields: {message: csv.x}}", R"({"message":"a","csv":"t"})",
       R"({"message":"a","csv":"t"})",
       "failed setting field csv.x: expected map but type is string"},
      // Entry a succeeds and entry b fails: with fail_on_error the event comes back as it was.
      {"decode_csv_fields: {fields: {a: ta, b: tb}}", R"({"a":"1,2","b":7})",
       R"({"a":"1,2","b":7})", "field b is not of string type"},
      {"decode_csv_fields: {fields: {a: ta, b: tb}, fail_on_error: false}", R"({"a":"1,2","b":7})",
       R"({"a":"1,2","b":7,"ta":["1","2"]})", ""},
  });
}

TEST_F(DecodeCsvFieldsTest, MetadataTargets) {
  auto p = BuildOne(registry_, "decode_csv_fields: {fields: {message: '@metadata.csv'}}");
  ASSERT_TRUE(p.ok()) << p.status().message();
  torva::Event e = EventOf(R"({"message":"a,b"})");
  // Run takes its event by value, so `e` keeps its undecoded state and can be used again below.
  RunResult r = (*p)->Run(e);
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.event->meta->String(), R"({"csv":["a","b"]})");
  // The target now exists in the metadata, so the overwrite check has to look there and not just
  // in the fields.
  e.meta = common::MapStr{{"csv", common::Value(1)}};
  r = (*p)->Run(e);
  EXPECT_EQ(r.error.message(),
            "target field @metadata.csv already has a value. Set the overwrite_keys flag or "
            "drop/rename the field first");
}

TEST_F(DecodeCsvFieldsTest, BuildErrorsAndText) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  // The messages about the missing `fields` and the unexpected `target` come from the checks given
  // in Register, the others from New.
  const Case cases[] = {
      {"decode_csv_fields: {fields: {message: csv}, separator: ab}",
       "separator must be a single character, got 2 in string 'ab'"},
      {"decode_csv_fields: {fields: {}}", "no fields to decode configured"},
      {"decode_csv_fields: {fields: {message: 5}}",
       "bad destination mapping for message: destination field must be string, not int64 (got 5)"},
      {"decode_csv_fields: {separator: ','}",
       "missing fields option in processors.0.decode_csv_fields"},
      {"decode_csv_fields: {fields: {a: b}, target: x}",
       "unexpected target option in processors.0.decode_csv_fields"},
      {"decode_csv_fields: {fields: {a: b}, overwrite_keys: sure}",
       "failed to unpack the decode_csv_field configuration: "},
  };
  for (const Case& c : cases) {
    auto p = BuildOne(registry_, c.yaml);
    ASSERT_FALSE(p.ok()) << c.yaml;
    // Compares only as much of the message as `want` holds, because the last case gives just its
    // start and leaves out the detail from Unpack.
    EXPECT_EQ(p.status().message().substr(0, c.want.size()), c.want) << c.yaml;
  }
  auto p =
      BuildOne(registry_, "decode_csv_fields: {fields: {message: csv, a: {b: c}}, separator: '|'}");
  ASSERT_TRUE(p.ok());
  // `a` is printed as the nested map it was configured as, not as the flattened a.b that Run works
  // with.
  EXPECT_EQ(
      (*p)->String(),
      R"(decode_csv_field={"Fields":{"a":{"b":"c"},"message":"csv"},"IgnoreMissing":false,)"
      R"("TrimLeadingSpace":false,"OverwriteKeys":false,"FailOnError":true,"Separator":"|"})");
}

}  // namespace
}  // namespace torva::processors::decode_csv_fields
