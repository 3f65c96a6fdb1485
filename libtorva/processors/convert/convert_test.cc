/*
 * Tests conversion at two levels. Two tables feed single values to ConvertValue and compare the
 * JSON of the result or the exact error text. A fixture then takes settings text through a
 * registry and the processor list builder to a finished processor, runs events through it and
 * compares fields, metadata and errors. Its event tables reach the different write paths: values
 * replaced where they lie, targets checked before any write, and writes made with a copy of the
 * event to go back to.
 */
#include "libtorva/processors/convert/convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "libtorva/common/json_decoder.h"
#include "libtorva/processors/processors.h"

namespace torva::processors::convert {
namespace {

using common::MapStr;
using common::Time;
using common::Value;

// One row of a conversion table. Because `want` is JSON on success, it also pins the kind of the
// result: 42 is a number, while "42" with its quotes is a text.
struct ValueCase {
  Value in;
  DataType type;
  std::string want;  // the result's JSON, or the error text when `fails`
  bool fails = false;
};

// Texts outside the range fail, but numbers are cut or clamped. A negative text may have a
// magnitude one larger than a positive one, so for integer -2147483648 passes and -2147483649 does
// not. 4294967297 is 2^32 + 1 and keeps its low 32 bits, which are 1; the largest uint64 has all
// bits set and reads as -1; 1e20 stops at 2147483647.
TEST(ConvertValueTest, Numbers) {
  const int64_t kMin64 = std::numeric_limits<int64_t>::min();
  // The float rows cover both ways a text becomes a 32-bit float. "3.14" has three significant
  // digits, within the six that are kept as parsed, while "3.1415926535" has eleven and is rounded
  // to 3.1415927. "1.23456e-44" has six but lies below the smallest normal float, so it is rounded
  // as well, to 1.3e-44. The integer 16777217 is 2^24 + 1, which a 32-bit float cannot hold, hence
  // 16777216.
  const ValueCase cases[] = {
      {Value("42"), DataType::kInteger, "42"},
      {Value("+7"), DataType::kInteger, "7"},
      {Value("0x1F"), DataType::kInteger, "31"},
      {Value("-0X1f"), DataType::kLong, "-31"},
      {Value("007"), DataType::kInteger, "7"},
      {Value("3000000000"), DataType::kInteger, "parsing \"3000000000\": value out of range", true},
      {Value("3000000000"), DataType::kLong, "3000000000"},
      {Value("-2147483648"), DataType::kInteger, "-2147483648"},
      {Value("-2147483649"), DataType::kInteger, "parsing \"-2147483649\": value out of range",
       true},
      {Value("-9223372036854775808"), DataType::kLong, std::to_string(kMin64)},
      {Value("9223372036854775808"), DataType::kLong,
       "parsing \"9223372036854775808\": value out of range", true},
      {Value("abc"), DataType::kInteger, "parsing \"abc\": invalid syntax", true},
      {Value(""), DataType::kLong, "parsing \"\": invalid syntax", true},
      {Value(" 1"), DataType::kLong, "parsing \" 1\": invalid syntax", true},
      {Value("0x"), DataType::kLong, "parsing \"0x\": invalid syntax", true},
      {Value("1.5"), DataType::kLong, "parsing \"1.5\": invalid syntax", true},
      // Integers are cut to the width, floats truncated toward zero.
      {Value(int64_t{4294967297}), DataType::kInteger, "1"},
      {Value(int64_t{-1}), DataType::kInteger, "-1"},
      {Value(std::numeric_limits<uint64_t>::max()), DataType::kLong, "-1"},
      {Value(3.9), DataType::kLong, "3"},
      {Value(-3.9), DataType::kInteger, "-3"},
      {Value(common::Float{2.5}), DataType::kLong, "2"},
      {Value(1e20), DataType::kInteger, "2147483647"},
      {Value(true), DataType::kLong, "invalid conversion of [bool] to long", true},
      {Value(), DataType::kInteger, "invalid conversion of [null] to integer", true},
      {Value("3.14"), DataType::kFloat, "3.14"},
      {Value("3.14"), DataType::kDouble, "3.14"},
      {Value("3.1415926535"), DataType::kFloat, "3.1415927"},
      {Value("0.000123456"), DataType::kFloat, "0.000123456"},
      {Value("1.23456e-44"), DataType::kFloat, "1.3e-44"},
      {Value("-0"), DataType::kFloat, "-0"},
      {Value(0.1), DataType::kFloat, "0.1"},
      {Value(int64_t{16777217}), DataType::kFloat, "16777216"},
      {Value(int64_t{16777217}), DataType::kDouble, "16777217"},
      {Value("-1.5e3"), DataType::kDouble, "-1500"},
      {Value("1e39"), DataType::kFloat, "parsing \"1e39\": value out of range", true},
      {Value("1e39"), DataType::kDouble, "1e+39"},
      {Value("1e400"), DataType::kDouble, "parsing \"1e400\": value out of range", true},
      {Value("nan"), DataType::kDouble, "parsing \"nan\": invalid syntax", true},
      {Value("inf"), DataType::kFloat, "parsing \"inf\": invalid syntax", true},
      {Value(true), DataType::kFloat, "invalid conversion of [bool] to float", true},
      {Value(MapStr{}), DataType::kDouble, "invalid conversion of [MapStr] to float", true},
  };
  for (const ValueCase& c : cases) {
    auto got = ConvertValue(c.in, c.type);
    // The rows share one test body, so the input and the type name must go into each message to
    // tell which row failed.
    const std::string what = c.in.String() + " to " + std::string(DataTypeName(c.type));
    if (c.fails) {
      // A wrong outcome ends the test here, because the next line reads the status of a failed
      // conversion. A wrong text is an EXPECT, so the remaining rows still run.
      ASSERT_FALSE(got.ok()) << what;
      EXPECT_EQ(got.status().message(), c.want) << what;
    } else {
      ASSERT_TRUE(got.ok()) << what << ": " << got.status().message();
      EXPECT_EQ(got->String(), c.want) << what;
    }
  }
}

// Boolean texts must match one of the listed spellings exactly, so "tRUE" fails although type
// names in the settings are read in any letter case. Numbers are not taken as booleans: the text
// "1" is true, the integer 1 is an error. Addresses are only checked and come back as the text
// they were, not in a normalized form.
TEST(ConvertValueTest, TextBooleansAndAddresses) {
  const ValueCase cases[] = {
      {Value("x"), DataType::kString, "\"x\""},
      {Value(int64_t{42}), DataType::kString, "\"42\""},
      {Value(1.5), DataType::kString, "\"1.5\""},
      {Value(true), DataType::kString, "\"true\""},
      {Value(MapStr{{"a", Value(int64_t{1})}}), DataType::kString, R"("{\"a\":1}")"},
      {Value(Time::FromUnix(1591000000)), DataType::kString, "\"2020-06-01T08:26:40.000Z\""},
      {Value(), DataType::kString, "invalid conversion of [null] to string", true},
      {Value("T"), DataType::kBoolean, "true"},
      {Value("True"), DataType::kBoolean, "true"},
      {Value("1"), DataType::kBoolean, "true"},
      {Value("FALSE"), DataType::kBoolean, "false"},
      {Value(false), DataType::kBoolean, "false"},
      {Value("yes"), DataType::kBoolean, "parsing \"yes\": invalid syntax", true},
      {Value("tRUE"), DataType::kBoolean, "parsing \"tRUE\": invalid syntax", true},
      {Value(int64_t{1}), DataType::kBoolean, "invalid conversion of [int64] to boolean", true},
      {Value("10.0.0.1"), DataType::kIP, "\"10.0.0.1\""},
      {Value("2001:db8::1"), DataType::kIP, "\"2001:db8::1\""},
      {Value("::ffff:10.0.0.1"), DataType::kIP, "\"::ffff:10.0.0.1\""},
      {Value("10.0.0.300"), DataType::kIP, "value is not a valid IP address", true},
      {Value("10.0.0.1 "), DataType::kIP, "value is not a valid IP address", true},
      {Value(std::string("10.0.0.1\0x", 10)), DataType::kIP, "value is not a valid IP address",
       true},
      {Value(int64_t{1}), DataType::kIP, "invalid conversion of [int64] to IP", true},
      {Value(MapStr{{"a", Value("b")}}), DataType::kUnset, R"({"a":"b"})"},
  };
  for (const ValueCase& c : cases) {
    auto got = ConvertValue(c.in, c.type);
    const std::string what = c.in.String() + " to " + std::string(DataTypeName(c.type));
    if (c.fails) {
      ASSERT_FALSE(got.ok()) << what;
      EXPECT_EQ(got.status().message(), c.want) << what;
    } else {
      ASSERT_TRUE(got.ok()) << what << ": " << got.status().message();
      EXPECT_EQ(got->String(), c.want) << what;
    }
  }
}

// Builds processors the way a configuration does, so these tests also cover registration,
// unpacking and the paths in error messages.
class ConvertProcessorTest : public ::testing::Test {
 protected:
  // Each test gets its own registry with `convert` in it, leaving the global one untouched. A
  // fatal failure here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(Register(registry_).ok()); }

  // Returns the processor built from one `convert` settings text, or the error of building it.
  // Settings that do not even parse count as a test failure as well; errors from the processor
  // itself are just returned, which the Building test relies on.
  platform::Result<std::shared_ptr<Processor>> Build(const std::string& settings) {
    // The wrapping decides the paths that errors name: a bad mode is reported at
    // 'processors.0.convert.mode'.
    auto config = cfg::NewConfigFrom("processors: [{convert: " + settings + "}]");
    EXPECT_TRUE(config.ok()) << settings << ": " << config.status().message();
    if (!config.ok()) return config.status();
    auto list = NewFromConfig(config->Child("processors").value(), registry_);
    if (!list.ok()) return list.status();
    return (*list)->List().at(0);
  }

  // Decodes JSON into a map. The check is an EXPECT because fatal assertions return without a
  // value and so cannot be used in a function that returns one.
  static MapStr Fields(const std::string& json) {
    MapStr m;
    common::JsonDecoder decoder;
    platform::Status st = decoder.DecodeObject(json, &m);
    EXPECT_TRUE(st.ok()) << json << ": " << st.message();
    return m;
  }

  // One event run. `out` is also given when an error is expected, since the event comes back
  // either way; for a rejected event it equals `in`. An empty `error` means success.
  struct Case {
    std::string settings;
    std::string in, out;  // fields as JSON
    std::string error;
  };

  // Runs each case on a newly built processor. A fatal failure leaves only this helper, not the
  // calling test, so code after a call to it still runs.
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      auto p = Build(c.settings);
      ASSERT_TRUE(p.ok()) << c.settings << ": " << p.status().message();
      torva::Event event;
      event.fields = Fields(c.in);
      RunResult r = (*p)->Run(std::move(event));
      EXPECT_EQ(r.error.message(), c.error) << c.settings << " on " << c.in;
      // Checked for failing cases too: an error must come with the event, and the next line needs
      // it to be there.
      ASSERT_TRUE(r.event.has_value());
      // The expected text is decoded and printed again, so key order and spacing in a case do not
      // matter.
      EXPECT_EQ(r.event->fields.String(), Fields(c.out).String()) << c.settings << " on " << c.in;
    }
  }

  Registry registry_;
};

// The first case has no targets and replaces values where they lie; the others write through
// targets. In the last case both reads of `a` happen before any write, and 3.7 gives 3 as an
// integer and "3.7" as a text.
TEST_F(ConvertProcessorTest, ConvertsCopiesAndRenames) {
  RunCases({
      {"{fields: [{from: a, type: integer}, {from: b, type: boolean}, {from: c, type: float}]}",
       R"({"a":"42","b":"T","c":"1.25"})", R"({"a":42,"b":true,"c":1.25})", ""},
      {"{fields: [{from: a, to: x.y, type: long}]}", R"({"a":"7"})", R"({"a":"7","x":{"y":7}})",
       ""},
      {"{fields: [{from: a, to: b}]}", R"({"a":{"k":[1,2]}})",
       R"({"a":{"k":[1,2]},"b":{"k":[1,2]}})", ""},
      {"{fields: [{from: a, to: b, type: string}], mode: rename}", R"({"a":5,"c":1})",
       R"({"b":"5","c":1})", ""},
      {"{fields: [{from: a, to: b}], mode: RENAME}", R"({"a":5})", R"({"b":5})", ""},
      {"{fields: [{from: x.a, to: x.b}], mode: rename}", R"({"x":{"a":5}})", R"({"x":{"b":5}})",
       ""},
      // A target that exists is replaced.
      {"{fields: [{from: a, to: b, type: ip}]}", R"({"a":"::1","b":{"old":1}})",
       R"({"a":"::1","b":"::1"})", ""},
      // One value read twice, converted two ways.
      {"{fields: [{from: a, to: i, type: integer}, {from: a, to: s, type: string}]}",
       R"({"a":3.7})", R"({"a":3.7,"i":3,"s":"3.7"})", ""},
  });
}

// Fields converted where they lie are found by the same rules as anywhere else.
TEST_F(ConvertProcessorTest, FindsFieldsByTheDottedKeyRules) {
  // Two fields under one parent and one at the root, none with a target, so the values are
  // replaced in place and the lookup of "http" is shared by the first two.
  const std::string kThree =
      "{fields: [{from: http.status, type: integer}, {from: http.bytes, type: long}, {from: "
      "top, type: integer}]}";
  // When "http" is no map, or the root has a literal key such as "http.status", the shared lookup
  // gives up and each field takes the general walk. That is why "http.bytes" is still found in the
  // nested map beside the literal key. Keys with two dots take that walk directly. In the last
  // case both sources are read first; once `a` is a text, the write to `a.b` has no place to go
  // and its failure is ignored.
  RunCases({
      {kThree, R"({"http":{"status":"200","bytes":"5"},"top":"1"})",
       R"({"http":{"status":200,"bytes":5},"top":1})", ""},
      // A literal key with a dot wins over the nested one.
      {kThree, R"({"http.status":"1","http":{"status":"2","bytes":"5"},"top":"1"})",
       R"({"http.status":1,"http":{"status":"2","bytes":5},"top":1})", ""},
      {kThree, R"({"http":"x","top":"1"})", R"({"http":"x","top":"1"})",
       "failed in processor.convert: conversion of field [http.status] to type [integer] failed: "
       "field [http.status] is missing: expected map but type is string"},
      {kThree, R"({"http":{"bytes":"5"},"top":"1"})", R"({"http":{"bytes":"5"},"top":"1"})",
       "failed in processor.convert: conversion of field [http.status] to type [integer] failed: "
       "field [http.status] is missing: key not found"},
      {"{fields: [{from: a.b.c, type: integer}, {from: a.b.d, type: integer}]}",
       R"({"a":{"b":{"c":"1","d":"2"}}})", R"({"a":{"b":{"c":1,"d":2}}})", ""},
      // A source that holds another's map.
      {"{fields: [{from: a, type: string}, {from: a.b, type: integer}]}", R"({"a":{"b":"1"}})",
       R"({"a":"{\"b\":\"1\"}"})", ""},
  });

  // A map shared with other events is copied before its field changes.
  auto p = Build(kThree);
  ASSERT_TRUE(p.ok());
  MapStr shared = Fields(R"({"status":"200","bytes":"5"})");
  torva::Event event;
  event.fields.Set("http", Value::Shared(shared));
  event.fields.Set("top", Value("1"));
  // A second holder of the same map, taken before the event is moved into Run. If the conversion
  // changed the map without copying it, the new numbers would show up here.
  Value other = *event.fields.Find("http");
  RunResult r = (*p)->Run(std::move(event));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.event->fields.String(), R"({"http":{"bytes":5,"status":200},"top":1})");
  EXPECT_EQ(other.String(), R"({"bytes":"5","status":"200"})");
}

// Conversion of the whole list comes before the first write, so a bad `b` leaves `a` as the text
// "1" even though `a` converted well. With fail_on_error off, `a` is written and `b` keeps its old
// value.
TEST_F(ConvertProcessorTest, AllOrNothing) {
  const std::string kSecond =
      "failed in processor.convert: conversion of field [b] to type [integer] failed: unable to "
      "convert value [x]: parsing \"x\": invalid syntax";
  RunCases({
      {"{fields: [{from: a, type: integer}, {from: b, type: integer}]}", R"({"a":"1","b":"x"})",
       R"({"a":"1","b":"x"})", kSecond},
      {"{fields: [{from: a, type: integer}, {from: b, type: integer}], fail_on_error: false}",
       R"({"a":"1","b":"x"})", R"({"a":1,"b":"x"})", ""},
      {"{fields: [{from: a, type: integer}, {from: b, type: integer}], tag: t1}",
       R"({"a":"1","b":"x"})", R"({"a":"1","b":"x"})",
       "failed in processor.convert with instance_id=t1: conversion of field [b] to type "
       "[integer] failed: unable to convert value [x]: parsing \"x\": invalid syntax"},
      {"{fields: [{from: a, to: c, type: boolean}]}", R"({"a":1})", R"({"a":1})",
       "failed in processor.convert: conversion of field [a] to type [boolean] with target field "
       "[c] failed: unable to convert value [1]: invalid conversion of [int64] to boolean"},
      {"{fields: [{from: z, type: integer}, {from: a, type: integer}]}", R"({"a":"1"})",
       R"({"a":"1"})",
       "failed in processor.convert: conversion of field [z] to type [integer] failed: field [z] "
       "is missing: key not found"},
      {"{fields: [{from: z, type: integer}, {from: a, type: integer}], ignore_missing: true}",
       R"({"a":"1"})", R"({"a":1})", ""},
      // Only a missing key counts as missing.
      {"{fields: [{from: a.b, type: integer}], ignore_missing: true}", R"({"a":"1"})",
       R"({"a":"1"})",
       "failed in processor.convert: conversion of field [a.b] to type [integer] failed: field "
       "[a.b] is missing: expected map but type is string"},
  });
}

// Covers both guards against half-written events. Where one field's key lies on the path of
// another's target, as `x` does for `x.y`, the event is copied first and restored on failure.
// Otherwise the targets are checked before anything is written.
TEST_F(ConvertProcessorTest, FailedWritesPutTheEventBack) {
  // The doubled brackets are right: the name of the unset type is itself "[unset]".
  const std::string kBlocked =
      "failed in processor.convert: conversion of field [b] to type [[unset]] with target field "
      "[x.y] failed: failed to put field [x.y]: expected map but type is string";
  // The rename case shows why the early check cannot serve for keys that meet: on the incoming
  // event `x` is a text and would block `x.y`, but moving `x` to `old` removes it before the
  // second write.
  RunCases({
      // The second target lies below the first, which becomes a text.
      {"{fields: [{from: a, to: x, type: string}, {from: b, to: x.y}]}", R"({"a":1,"b":2})",
       R"({"a":1,"b":2})", kBlocked},
      {"{fields: [{from: a, to: x, type: string}, {from: b, to: x.y}], fail_on_error: false}",
       R"({"a":1,"b":2})", R"({"a":1,"b":2,"x":"1"})", ""},
      // A target blocked by the event itself.
      {"{fields: [{from: c, type: integer}, {from: b, to: x.y}]}", R"({"b":2,"c":"3","x":"s"})",
       R"({"b":2,"c":"3","x":"s"})", kBlocked},
      {"{fields: [{from: b, to: x.y}]}", R"({"b":2,"x":"s"})", R"({"b":2,"x":"s"})", kBlocked},
      // A rename that clears the way for a later target.
      {"{fields: [{from: x, to: old}, {from: b, to: x.y}], mode: rename}", R"({"b":2,"x":"s"})",
       R"({"old":"s","x":{"y":2}})", ""},
      // A converted value that replaces a map under a later target.
      {"{fields: [{from: x, type: string}, {from: b, to: x.y}]}", R"({"b":2,"x":{"k":1}})",
       R"({"b":2,"x":{"k":1}})",
       "failed in processor.convert: conversion of field [b] to type [[unset]] with target field "
       "[x.y] failed: failed to put field [x.y]: expected map but type is string"},
  });
}

// Keys starting with '@' are read and written through the event itself, not through the field map
// finder.
TEST_F(ConvertProcessorTest, EventKeys) {
  auto p = Build(
      "{fields: [{from: '@timestamp', to: ts, type: string}, {from: '@metadata.n', to: "
      "'@metadata.m', "
      "type: integer}], mode: rename}");
  ASSERT_TRUE(p.ok()) << p.status().message();
  torva::Event event;
  event.timestamp = Time::FromUnix(1591000000);
  event.meta = Fields(R"({"n":"5"})");
  RunResult r = (*p)->Run(std::move(event));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.event->fields.String(), R"({"ts":"2020-06-01T08:26:40.000Z"})");
  EXPECT_EQ(r.event->meta->String(), R"({"m":5})");

  // "@timestamp" takes only instants: the write fails and everything goes back.
  p = Build("{fields: [{from: a, to: b, type: integer}, {from: a, to: '@timestamp'}]}");
  // The first field has already written `b` when the timestamp refuses the text "1". The early
  // check looks only at the event's fields and would not notice, so a key with '@' makes the
  // processor keep a copy when there are several fields.
  ASSERT_TRUE(p.ok());
  torva::Event refused;
  refused.fields = Fields(R"({"a":"1"})");
  r = (*p)->Run(std::move(refused));
  EXPECT_EQ(r.error.message(),
            "failed in processor.convert: conversion of field [a] to type [[unset]] with target "
            "field [@timestamp] failed: failed to put field [@timestamp]: value is no timestamp");
  // `b` must be gone again, not merely the timestamp left alone.
  EXPECT_EQ(r.event->fields.String(), R"({"a":"1"})");
}

TEST_F(ConvertProcessorTest, Building) {
  auto p = Build("{fields: [{from: a, type: Integer}, {from: b, to: c}], tag: t, mode: rename}");
  ASSERT_TRUE(p.ok()) << p.status().message();
  // Pins the whole text, including key order, the lower-case name for "Integer", "[unset]" for the
  // field without a type, and the defaults of settings not given.
  EXPECT_EQ(
      (*p)->String(),
      R"(convert={"Fields":[{"From":"a","To":"","Type":"integer"},{"From":"b","To":"c","Type":"[unset]"}],"Tag":"t","IgnoreMissing":false,"FailOnError":true,"Mode":"rename"})");

  const std::string kPrefix = "fail to unpack the convert processor configuration: ";
  // Each row breaks one rule, and the path shows where it was noticed: a field with neither target
  // nor type is reported at the list element, a missing or unknown setting at its own key.
  const std::pair<std::string, std::string> bad[] = {
      {"{tag: t}", kPrefix + "missing required field accessing 'processors.0.convert.fields'"},
      {"{fields: [{from: a}]}",
       kPrefix +
           "each field must have a 'to' or a 'type' accessing 'processors.0.convert.fields.0'"},
      {"{fields: [{to: a}]}",
       kPrefix + "missing required field accessing 'processors.0.convert.fields.0.from'"},
      {"{fields: [{from: a, type: int}]}",
       kPrefix + "invalid data type: int accessing 'processors.0.convert.fields.0.type'"},
      {"{fields: [{from: a, type: long}], mode: move}",
       kPrefix + "invalid mode: move accessing 'processors.0.convert.mode'"},
  };
  for (const auto& [settings, error] : bad) {
    auto built = Build(settings);
    ASSERT_FALSE(built.ok()) << settings;
    EXPECT_EQ(built.status().message(), error) << settings;
  }
}

}  // namespace
}  // namespace torva::processors::convert
