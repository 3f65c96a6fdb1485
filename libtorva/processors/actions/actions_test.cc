/*
 * Runs the registered field actions on small events and compares the resulting fields and error
 * texts with literals. The fixture registers the actions, Build turns a line of YAML into a
 * processor list, and RunCases feeds JSON events to the single action of each list. Tests that
 * need metadata, raw bytes or several events build the event by hand instead. The last tests cover
 * the descriptive strings, the errors raised while an action is built, and the registration
 * itself.
 */
#include "libtorva/processors/actions/actions.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "libtorva/common/json_decoder.h"
#include "libtorva/common/json_encoder.h"
#include "libtorva/processors/processors.h"

namespace torva::processors::actions {
namespace {

using common::MapStr;
using common::Value;

// The test framework makes a new fixture object for each test, so each starts with an empty
// registry. That matters because registering the actions twice in one registry fails on the
// duplicate name.
class ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Register(registry_).ok()); }

  // Builds the list of the YAML `processors:` value.
  platform::Result<std::unique_ptr<Processors>> Build(const std::string& yaml) {
    // Wrapping the list under one key gives each action a path such as processors.0.add_fields,
    // where 0 is its index in the list. The construction errors quote this path.
    auto config = cfg::NewConfigFrom("processors: " + yaml);
    // YAML that can't be read counts as a test failure at once, while an action that can't be
    // built is only returned, so that ConstructionErrors can look at its message.
    EXPECT_TRUE(config.ok()) << yaml << ": " << config.status().message();
    if (!config.ok()) return config.status();
    auto list = config->Child("processors");
    if (!list.ok()) return list.status();
    return NewFromConfig(*list, registry_);
  }

  // A literal that does not decode is reported together with its text, and the test goes on with
  // whatever the map holds. Whole numbers come out as int64, the type name that the expected error
  // texts quote.
  static MapStr Fields(const std::string& json) {
    MapStr m;
    common::JsonDecoder decoder;
    platform::Status st = decoder.DecodeObject(json, &m);
    EXPECT_TRUE(st.ok()) << json << ": " << st.message();
    return m;
  }

  // Since an empty `out` stands for a dropped event, an event that survives without any fields has
  // to be written as {}.
  struct Case {
    std::string yaml;   // one action
    std::string in;     // event fields as JSON
    std::string out;    // expected fields as JSON; "" when the event is dropped
    std::string error;  // the action's own error text, "" for none
  };

  // Runs each case's single action directly, so errors are the action's own texts.
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      auto list = Build(c.yaml);
      ASSERT_TRUE(list.ok()) << c.yaml << ": " << list.status().message();
      // The code below indexes the first element, so a list of another length must stop the test
      // here.
      ASSERT_EQ((*list)->List().size(), 1u) << c.yaml;
      torva::Event event;
      event.fields = Fields(c.in);
      // The event is moved into the action, so from here on only the one inside the result may be
      // looked at.
      RunResult r = (*list)->List()[0]->Run(std::move(event));
      // The status message is compared even for cases without an error, where it has to be empty.
      // An action that reports a problem nobody expected therefore fails its case.
      EXPECT_EQ(r.error.message(), c.error) << c.yaml << " on " << c.in;
      // A dropped event leaves the optional empty, so the case must end before the field
      // comparison dereferences it.
      if (c.out.empty()) {
        EXPECT_FALSE(r.event.has_value()) << c.yaml;
        continue;
      }
      ASSERT_TRUE(r.event.has_value()) << c.yaml;
      // The expected text is decoded and printed in the same way as the result, so its spacing is
      // of no account. The whole map is compared, which also catches changes to fields the action
      // should have left alone.
      EXPECT_EQ(r.event->fields.String(), Fields(c.out).String()) << c.yaml << " on " << c.in;
    }
  }

  Registry registry_;
};

// Without a target the values go under "fields", and an empty target means the root of the event.
// For add_fields a dotted target is one literal key, "x.y", but for add_tags it is a path, so
// labels.t creates a map. Existing maps are merged, which keeps c next to the new b, while a plain
// 5 in the way is replaced. Nested labels are flattened: env with tier inside becomes "env.tier".
// Tags are not added to a value that is a plain string, and no error is raised.
TEST_F(ActionsTest, AddFieldsLabelsTags) {
  RunCases({
      {"[{add_fields: {fields: {a: 1}}}]", R"({"m":"x"})", R"({"fields":{"a":1},"m":"x"})", ""},
      {"[{add_fields: {fields: {a: 1}, target: ''}}]", R"({"m":"x"})", R"({"a":1,"m":"x"})", ""},
      {"[{add_fields: {fields: {a: 1}, target: x.y}}]", R"({})", R"({"x.y":{"a":1}})", ""},
      {"[{add_fields: {fields: {a: {b: 2}}}}]", R"({"fields":{"a":{"c":1}}})",
       R"({"fields":{"a":{"b":2,"c":1}}})", ""},
      {"[{add_fields: {fields: {a: {b: 2}}}}]", R"({"fields":{"a":5}})",
       R"({"fields":{"a":{"b":2}}})", ""},
      {"[{add_fields: {fields: {a: [1, x], f: 1.5, nul: null}, target: t}}]", R"({})",
       R"({"t":{"a":[1,"x"],"f":1.5,"nul":null}})", ""},
      {"[{add_labels: {labels: {env: {tier: web}, app: x}}}]", R"({"labels":{"app":"old"}})",
       R"({"labels":{"app":"x","env.tier":"web"}})", ""},
      {"[{add_tags: {tags: [a, b]}}]", R"({"tags":["z"]})", R"({"tags":["z","a","b"]})", ""},
      {"[{add_tags: {tags: [a], target: labels.t}}]", R"({})", R"({"labels":{"t":["a"]}})", ""},
      {"[{add_tags: {tags: [a]}}]", R"({"tags":"s"})", R"({"tags":"s"})", ""},
  });
}

TEST_F(ActionsTest, AddFieldsCopiesItsMapForEachEvent) {
  auto list = Build("[{add_fields: {fields: {a: {b: 1}}}}]");
  ASSERT_TRUE(list.ok());
  torva::Event first;
  RunResult r1 = (*list)->Run(std::move(first));
  ASSERT_TRUE(r1.event.has_value());
  // Changes the nested value inside the first event. Were the action's own map shared with its
  // events, the second event would show 99 instead of 1.
  r1.event->fields.Put("fields.a.b", Value(int64_t{99})).value();
  RunResult r2 = (*list)->Run(torva::Event());
  ASSERT_TRUE(r2.event.has_value());
  EXPECT_EQ(r2.event->fields.String(), R"({"fields":{"a":{"b":1}}})");
}

// A failure has two texts: the result's error holds the bare reason, and error.message in the
// event puts the action's prefix before it. Both are set only while fail_on_error is on.
TEST_F(ActionsTest, CopyAndRename) {
  // Both actions refuse a target that exists and use the same words for it, so the text is shared.
  // In the cases that expect it, b is already in the input.
  const std::string kExists = "target field b already exists, drop or rename this field first";
  // Take the pairs a to c and a to b on {"a":1,"b":2}. The first pair writes c = 1 and the second
  // fails because b exists. By default c is taken out again and error.message is added; with
  // fail_on_error off, c stays and no error is reported. A target path such as c.y gets its
  // missing parent map created.
  RunCases({
      {"[{copy_fields: {fields: [{from: a.x, to: c.y}]}}]", R"({"a":{"x":[1]}})",
       R"({"a":{"x":[1]},"c":{"y":[1]}})", ""},
      // fail_on_error (default): everything is undone and error.message is set.
      {"[{copy_fields: {fields: [{from: a, to: c}, {from: a, to: b}]}}]", R"({"a":1,"b":2})",
       R"({"a":1,"b":2,"error":{"message":"Failed to copy fields in copy_fields processor: )" +
           kExists + R"("}})",
       kExists},
      {"[{copy_fields: {fields: [{from: a, to: c}, {from: a, to: b}], fail_on_error: false}}]",
       R"({"a":1,"b":2})", R"({"a":1,"b":2,"c":1})", ""},
      {"[{copy_fields: {fields: [{from: z, to: c}]}}]", R"({"a":1})",
       R"({"a":1,"error":{"message":"Failed to copy fields in copy_fields processor: could not fetch value for key: z, Error: key not found"}})",
       "could not fetch value for key: z, Error: key not found"},
      {"[{copy_fields: {fields: [{from: z, to: c}, {from: a, to: d}], ignore_missing: true}}]",
       R"({"a":1})", R"({"a":1,"d":1})", ""},
      // Only a missing key is ignored, not a non-map intermediate.
      {"[{copy_fields: {fields: [{from: a.b, to: c}], ignore_missing: true}}]", R"({"a":1})",
       R"({"a":1,"error":{"message":"Failed to copy fields in copy_fields processor: could not fetch value for key: a.b, Error: expected map but type is int64"}})",
       "could not fetch value for key: a.b, Error: expected map but type is int64"},
      {"[{copy_fields: {fields: [{from: a, to: s.t}]}}]", R"({"a":1,"s":"x"})",
       R"({"a":1,"s":"x","error":{"message":"Failed to copy fields in copy_fields processor: could not copy value to s.t: 1, expected map but type is string"}})",
       "could not copy value to s.t: 1, expected map but type is string"},
      {"[{rename: {fields: [{from: a, to: x.y}, {from: c, to: d}]}}]", R"({"a":1,"c":2})",
       R"({"x":{"y":1},"d":2})", ""},
      // The second pair fails: with fail_on_error the first rename is undone too.
      {"[{rename: {fields: [{from: a, to: c}, {from: d, to: b}]}}]", R"({"a":1,"b":2,"d":3})",
       R"({"a":1,"b":2,"d":3,"error":{"message":"Failed to rename fields in processor: )" +
           kExists + R"("}})",
       kExists},
      {"[{rename: {fields: [{from: a, to: c}, {from: d, to: b}], fail_on_error: false}}]",
       R"({"a":1,"b":2,"d":3})", R"({"c":1,"b":2,"d":3})", ""},
      {"[{rename: {fields: [{from: z, to: c}], ignore_missing: true}}]", R"({"a":1})", R"({"a":1})",
       ""},
      // The source goes before the target is written; without fail_on_error the value is lost.
      {"[{rename: {fields: [{from: a, to: s.t}], fail_on_error: false}}]", R"({"a":1,"s":"x"})",
       R"({"s":"x"})", ""},
      {"[{rename: {fields: [{from: a, to: s.t}]}}]", R"({"a":{"k":1},"s":"x"})",
       R"({"a":{"k":1},"s":"x","error":{"message":"Failed to rename fields in processor: could not put value: s.t: {\"k\":1}, expected map but type is string"}})",
       R"(could not put value: s.t: {"k":1}, expected map but type is string)"},
      // Deleting the source clears the way for the target, so the put succeeds in both modes.
      {"[{rename: {fields: [{from: a, to: a.b}]}}]", R"({"a":1})", R"({"a":{"b":1}})", ""},
      {"[{rename: {fields: [{from: a.b, to: a.b.c}], fail_on_error: false}}]", R"({"a":{"b":"x"}})",
       R"({"a":{"b":{"c":"x"}}})", ""},
  });
}

std::string Gzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format, which the action would reject as an invalid header.
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // A single deflate call with Z_FINISH can complete only if the buffer takes the entire output.
  // deflateBound gives an upper limit for that, and 32 bytes are added on top.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  // zlib declares its input pointer without const by default, hence the cast; deflate only reads
  // from it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // The buffer was sized for the worst case, so it is cut to the bytes written. Otherwise zero
  // bytes would follow the gzip stream.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Leaving out `to`, or naming the source again, overwrites the source with the decoded value;
// another `to` keeps both.
TEST_F(ActionsTest, DecodeBase64AndGzip) {
  // The position in a base64 error counts from 0, so the "$" in "a$b=" is byte 1. A value that is
  // no string is an error by default, and with fail_on_error off the event passes through
  // unchanged. ignore_missing lets an absent source pass without an error.
  RunCases({
      {"[{decode_base64_field: {field: {from: a, to: b}}}]", R"({"a":"aGVsbG8="})",
       R"({"a":"aGVsbG8=","b":"hello"})", ""},
      {"[{decode_base64_field: {field: {from: a}}}]", R"({"a":"aGVsbG8="})", R"({"a":"hello"})",
       ""},
      {"[{decode_base64_field: {field: {from: a, to: a}}}]", R"({"a":"aGk="})", R"({"a":"hi"})",
       ""},
      {"[{decode_base64_field: {field: {from: a, to: b}}}]", R"({"a":"a$b="})",
       R"({"a":"a$b=","error":{"message":"failed to decode base64 fields in processor: error trying to decode a$b=: illegal base64 data at input byte 1"}})",
       "error trying to decode a$b=: illegal base64 data at input byte 1"},
      {"[{decode_base64_field: {field: {from: a, to: b}, fail_on_error: false}}]", R"({"a":5})",
       R"({"a":5})", ""},
      {"[{decode_base64_field: {field: {from: a, to: b}}}]", R"({"a":5})",
       R"({"a":5,"error":{"message":"failed to decode base64 fields in processor: invalid type for `from`, expecting a string received int64"}})",
       "invalid type for `from`, expecting a string received int64"},
      {"[{decode_base64_field: {field: {from: z, to: b}, ignore_missing: true}}]", R"({})", R"({})",
       ""},
      {"[{decode_base64_field: {field: {from: z, to: b}}}]", R"({})",
       R"({"error":{"message":"failed to decode base64 fields in processor: could not fetch base64 value for key: z, Error: key not found"}})",
       "could not fetch base64 value for key: z, Error: key not found"},
      {"[{decompress_gzip_field: {field: {from: a, to: b}}}]", R"({"a":"plain text, no gzip"})",
       R"({"a":"plain text, no gzip","error":{"message":"Failed to decompress field in decompress_gzip_field processor: error decompressing field a: gzip: invalid header"}})",
       "error decompressing field a: gzip: invalid header"},
      {"[{decompress_gzip_field: {field: {from: a, to: b}}}]", R"({"a":{"x":1}})",
       R"({"a":{"x":1},"error":{"message":"Failed to decompress field in decompress_gzip_field processor: cannot decompress type {\"x\":1}"}})",
       R"(cannot decompress type {"x":1})"},
  });
  // Gzip text travels as a list of byte values or as a string holding the bytes.
  std::string packed = Gzip("hello gzip");
  // Both forms hold the same bytes and must unpack to the same text.
  for (bool as_list : {false, true}) {
    auto list = Build("[{decompress_gzip_field: {field: {from: a, to: b}}}]");
    ASSERT_TRUE(list.ok());
    torva::Event e;
    if (as_list) {
      common::List bytes;
      // The loop variable is unsigned on purpose. The second byte of a gzip header is 0x8b, which
      // would become -117 through a signed char instead of 139 and would not be a byte value.
      for (unsigned char c : packed) bytes.emplace_back(int64_t{c});
      e.fields.Set("a", Value(std::move(bytes)));
    } else {
      e.fields.Set("a", Value(packed));
    }
    RunResult r = (*list)->Run(std::move(e));
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(*r.event->fields.Find("b")->AsString(), "hello gzip");
  }
  // A cut stream fails while reading, and fail_on_error undoes nothing that was not there.
  auto list = Build("[{decompress_gzip_field: {field: {from: a}}}]");
  ASSERT_TRUE(list.ok());
  torva::Event e;
  // A gzip stream ends in an 8-byte trailer with checksum and length. Cutting 6 bytes leaves the
  // compressed data whole but the trailer short, so the failure comes at the very end of reading.
  e.fields.Set("a", Value(packed.substr(0, packed.size() - 6)));
  RunResult r = (*list)->List()[0]->Run(std::move(e));
  EXPECT_EQ(r.error.message(), "error while decompressing field: unexpected EOF");
  // No `to` is given, so a success would have replaced the source. The failure must leave the cut
  // bytes as they were.
  EXPECT_EQ(*r.event->fields.Find("a")->AsString(), packed.substr(0, packed.size() - 6));
}

// Fields that are missing or hold no string are passed over without an error: of m = 42, k =
// "[1,2]" and an absent z, only k is decoded. White space after the JSON value is accepted, but a
// second value is an error and leaves the text as it was.
TEST_F(ActionsTest, DecodeJSONFields) {
  // An empty target merges the decoded keys into the root, so a list can't go there. Existing keys
  // win unless overwrite_keys is set, and then maps are merged: a ends up with both b and c. In
  // the depth cases a list is accepted without process_array only at the last permitted level.
  // With max_depth 3, l directly inside m is on the second level and stays text, while l inside o
  // is on the third and is expanded.
  RunCases({
      {"[{decode_json_fields: {fields: [m]}}]", R"({"m":"{\"a\":1,\"b\":{\"c\":[1,2.5]}}"})",
       R"({"m":{"a":1,"b":{"c":[1,2.5]}}})", ""},
      {"[{decode_json_fields: {fields: [m], target: out}}]", R"({"m":"{\"a\":1}"})",
       R"({"m":"{\"a\":1}","out":{"a":1}})", ""},
      {"[{decode_json_fields: {fields: [m]}}]", R"({"m":"{\"a\":1} {\"b\":2}"})",
       R"({"m":"{\"a\":1} {\"b\":2}"})", "multiple json elements found"},
      {"[{decode_json_fields: {fields: [m]}}]", R"({"m":"{\"a\":1}  \n"})", R"({"m":{"a":1}})", ""},
      {"[{decode_json_fields: {fields: [m, k, z]}}]", R"({"m":42,"k":"[1,2]"})",
       R"({"m":42,"k":[1,2]})", ""},
      {"[{decode_json_fields: {fields: [m], document_id: id}}]",
       R"({"m":"{\"id\":\"x\",\"v\":1}"})", R"({"m":{"v":1}})", ""},
      {"[{decode_json_fields: {fields: [m], target: ''}}]", R"({"m":"[1,2]"})", R"({"m":"[1,2]"})",
       "failed to add target to root"},
      {"[{decode_json_fields: {fields: [m], target: ''}}]", R"({"m":"{\"a\":1,\"m\":2}","a":0})",
       R"({"m":"{\"a\":1,\"m\":2}","a":0})", ""},
      {"[{decode_json_fields: {fields: [m], target: '', overwrite_keys: true}}]",
       R"({"m":"{\"a\":{\"b\":1},\"type\":\"_x\"}","a":{"c":0}})",
       R"({"m":"{\"a\":{\"b\":1},\"type\":\"_x\"}","a":{"b":1,"c":0}})", ""},
      {"[{decode_json_fields: {fields: [m], target: '', overwrite_keys: true, add_error_key: "
       "true}}]",
       R"({"m":"{\"type\":5}"})",
       R"x({"m":"{\"type\":5}","error":{"message":"type not overwritten (not string)","type":"json"}})x",
       ""},
      {"[{decode_json_fields: {fields: [m], max_depth: 2}}]",
       R"({"m":"{\"inner\":\"{\\\"k\\\":1}\"}"})", R"({"m":{"inner":{"k":1}}})", ""},
      {"[{decode_json_fields: {fields: [m], max_depth: 1}}]",
       R"({"m":"{\"inner\":\"{\\\"k\\\":1}\"}"})", R"({"m":{"inner":"{\"k\":1}"}})", ""},
      // Depth 2: a list inside a map is expanded even without process_array; a top-level list
      // is skipped unless process_array.
      {"[{decode_json_fields: {fields: [m], max_depth: 2}}]", R"({"m":"{\"l\":\"[1]\"}"})",
       R"({"m":{"l":[1]}})", ""},
      {"[{decode_json_fields: {fields: [m], max_depth: 2}}]", R"({"m":"[\"{}\"]"})",
       R"({"m":"[\"{}\"]"})", "processing skipped"},
      {"[{decode_json_fields: {fields: [m], max_depth: 2, process_array: true}}]",
       R"({"m":"[\"{\\\"a\\\":1}\", \"x\"]"})", R"({"m":[{"a":1},"x"]})", ""},
      {"[{decode_json_fields: {fields: [m], max_depth: 3}}]", R"({"m":"{\"l\":\"[1]\"}"})",
       R"({"m":{"l":"[1]"}})", ""},
      {"[{decode_json_fields: {fields: [m], max_depth: 3, process_array: true}}]",
       R"({"m":"{\"l\":\"[1]\"}"})", R"({"m":{"l":[1]}})", ""},
      {"[{decode_json_fields: {fields: [m], max_depth: 3}}]",
       R"({"m":"{\"o\":\"{\\\"l\\\":\\\"[1]\\\"}\"}"})", R"({"m":{"o":{"l":[1]}}})", ""},
  });
  // The errors of several fields are joined; the document id lands in the metadata.
  auto list = Build("[{decode_json_fields: {fields: [a, b, c], document_id: id}}]");
  ASSERT_TRUE(list.ok());
  torva::Event e;
  // Three outcomes in one run: a is malformed, b decodes and gives up its id, and c has a second
  // value after the list.
  e.fields = Fields(R"({"a":"{x","b":"{\"id\":\"doc\"}","c":"[1] 2"})");
  RunResult r = (*list)->List()[0]->Run(std::move(e));
  ASSERT_TRUE(r.event.has_value());
  // Only the end of the message is compared, from the separator on, because the part before it is
  // the decoder's own wording for the malformed a.
  EXPECT_NE(r.error.message().find(", multiple json elements found"), std::string::npos)
      << r.error.message();
  ASSERT_TRUE(r.event->meta.has_value());
  EXPECT_EQ(r.event->meta->String(), R"({"_id":"doc"})");
  // b keeps an empty map because its only key moved to the metadata as _id. The two fields that
  // failed still hold their original text, so one bad field doesn't undo another.
  EXPECT_EQ(r.event->fields.String(), R"({"a":"{x","b":{},"c":"[1] 2"})");
}

// An object put into the event as it is stays as its text; it must read and encode exactly as the
// map the other path builds (numbers beyond int64 as floats, also in lists inside it), and a later
// processor reads into it.
TEST_F(ActionsTest, DecodeJSONFieldsKeepsObjectsAsTextLikeBuiltMaps) {
  auto kept = Build("[{decode_json_fields: {fields: [m]}}]");
  // A document id (absent here) makes the processor look into the value: it builds the map.
  auto built = Build("[{decode_json_fields: {fields: [m], document_id: nope}}]");
  ASSERT_TRUE(kept.ok() && built.ok());
  // 18446744073709551615 is 2^64 - 1, beyond the int64 maximum of 9223372036854775807, so it has
  // to become a float on both paths. -9223372036854775808 is the smallest int64 and still fits.
  // The list and the bare number are here because they aren't objects.
  const char* docs[] = {
      R"({"a":18446744073709551615,"b":[18446744073709551615,-1,2.5],"c":{"d":null}})",
      R"({"s":"x\u00e9\"y","n":-9223372036854775808,"f":1e300,"t":true})",
      R"([18446744073709551615,{"a":1}])",
      R"({"only":1})",
      R"(18446744073709551615)",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    torva::Event a;
    a.fields.Set("m", Value(std::string(doc)));
    // The copy is taken before the first run moves its event away, so both processors start from
    // the same text.
    torva::Event b = a;
    RunResult ra = (*kept)->Run(std::move(a));
    RunResult rb = (*built)->Run(std::move(b));
    ASSERT_TRUE(ra.error.ok() && rb.error.ok()) << ra.error.message() << rb.error.message();
    // Encoded first: the text is written as it is only while nothing has built its map.
    std::string ja, jb;
    ASSERT_TRUE(torva::common::AppendJson(&ja, ra.event->fields).ok());
    ASSERT_TRUE(torva::common::AppendJson(&jb, rb.event->fields).ok());
    EXPECT_EQ(ja, jb);
    EXPECT_EQ(ra.event->fields.String(), rb.event->fields.String());
  }
  torva::Event e;
  e.fields.Set("m", Value(std::string(R"({"a":{"b":1},"c":2})")));
  RunResult r = (*kept)->Run(std::move(e));
  ASSERT_NE(r.event->fields.Find("m"), nullptr);
  // A non-null raw text shows that this value really took the path without a map; otherwise the
  // comparisons above would set two built maps side by side and prove nothing. Finding the
  // top-level key does not build the map.
  EXPECT_NE(r.event->fields.Find("m")->AsRaw(), nullptr);
  // The rename has to reach two levels into the value that the first action left as text, so it
  // needs the map built on demand.
  auto then =
      Build("[{decode_json_fields: {fields: [m]}}, {rename: {fields: [{from: m.a.b, to: x}]}}]");
  ASSERT_TRUE(then.ok());
  torva::Event e2;
  e2.fields.Set("m", Value(std::string(R"({"a":{"b":1},"c":2})")));
  RunResult r2 = (*then)->Run(std::move(e2));
  ASSERT_TRUE(r2.error.ok()) << r2.error.message();
  // Taking b out leaves its parent a behind as an empty map; the rename does not prune it.
  EXPECT_EQ(r2.event->fields.String(), R"({"m":{"a":{},"c":2},"x":1})");
}

// Neither drop_fields nor include_fields gives up at the first problem. With the fields x and a,
// the missing x is reported and a is still dropped; several messages are joined with "; ".
// ignore_missing hides an absent key, but not a path that runs through a number, such as a.b on
// {"a":1}.
TEST_F(ActionsTest, DropAndInclude) {
  // The type field is special: drop_fields keeps it even when it is listed, and include_fields
  // keeps it even when it is not. A `when` condition that does not hold passes the event through
  // unchanged.
  RunCases({
      {"[{drop_event: {}}]", R"({"a":1})", "", ""},
      {"[{drop_event: {when: {equals: {a: 2}}}}]", R"({"a":1})", R"({"a":1})", ""},
      {"[{drop_fields: {fields: [a, type, b.c]}}]", R"({"a":1,"type":"t","b":{"c":1,"d":2}})",
       R"({"type":"t","b":{"d":2}})", ""},
      {"[{drop_fields: {fields: [x, a]}}]", R"({"a":1})", R"({})",
       "failed to drop field [x]: key not found"},
      {"[{drop_fields: {fields: [x, w]}}]", R"({})", R"({})",
       "failed to drop field [x]: key not found; failed to drop field [w]: key not found"},
      {"[{drop_fields: {fields: [x, a.b], ignore_missing: true}}]", R"({"a":1})", R"({"a":1})",
       "failed to drop field [a.b]: expected map but type is int64"},
      {"[{drop_fields: {fields: [a], when: {has_fields: [z]}}}]", R"({"a":1})", R"({"a":1})", ""},
      {"[{include_fields: {fields: [a.b]}}]", R"({"a":{"b":1,"c":2},"type":"t","z":0})",
       R"({"a":{"b":1},"type":"t"})", ""},
      {"[{include_fields: {fields: [a.b.c, q]}}]", R"({"a":{"b":1},"q":2})", R"({"q":2})",
       "expected map but type is int64"},
  });
}

// replace undoes its work as a whole: f would become "yy", but g is a number, so f goes back to
// "xx". truncate_fields with fail_on_error restores the fields too, yet adds no error.message to
// the event.
TEST_F(ActionsTest, ReplaceAndTruncate) {
  // In the long replacement, `$$` is unescaped once beforehand, so `$${1}x` is read as `${1}x` and
  // gives "joex". `$1x` asks for a group named 1x, which does not exist, and gives nothing;
  // neither does `$9`. On "baaac" the pattern a* matches before b, over the run of three and at
  // the end, hence "-b-c-". log.flags gets one entry per shortened field: two for héllo and abcd,
  // none for abc, which already fits.
  RunCases({
      {R"([{replace: {fields: [{field: f, pattern: '(\d+)-(\d+)', replacement: '$2-$1'}]}}])",
       R"({"f":"10-20"})", R"({"f":"20-10"})", ""},
      {R"([{replace: {fields: [{field: f, pattern: '(?P<a>\w+)@(?P<b>\w+)', replacement: '$${b}x$a $$$$ $9 $1x $${1}x'}]}}])",
       R"({"f":"joe@site"})", R"({"f":"sitexjoe $   joex"})", ""},
      {"[{replace: {fields: [{field: f, pattern: 'a*', replacement: '-'}]}}]", R"({"f":"baaac"})",
       R"({"f":"-b-c-"})", ""},
      {"[{replace: {fields: [{field: f, pattern: 'x', replacement: y}, {field: g, pattern: "
       "'x', replacement: y}]}}]",
       R"({"f":"xx","g":1})",
       R"({"f":"xx","g":1,"error":{"message":"Failed to replace fields in processor: could not replace value for key: g, Error: value of type int64 is not a string"}})",
       "could not replace value for key: g, Error: value of type int64 is not a string"},
      {"[{replace: {fields: [{field: z, pattern: x, replacement: y}], ignore_missing: true}}]",
       R"({"f":"x"})", R"({"f":"x"})", ""},
      {"[{truncate_fields: {fields: [a, b, c], max_characters: 3}}]",
       R"({"a":"héllo","b":"abcd","c":"abc"})",
       R"({"a":"hél","b":"abc","c":"abc","log":{"flags":["truncated","truncated"]}})", ""},
      // An explicit max_bytes of 0 truncates by characters, to a max_characters of 0.
      {"[{truncate_fields: {fields: [a], max_bytes: 0}}]", R"({"a":"abc"})",
       R"({"a":"","log":{"flags":["truncated"]}})", ""},
      {"[{truncate_fields: {fields: [a, z], max_bytes: 2, fail_on_error: true}}]", R"({"a":"abc"})",
       R"({"a":"abc"})", "could not fetch value for key: z: key not found"},
      {"[{truncate_fields: {fields: [num, a], max_bytes: 2}}]", R"({"num":5,"a":"abc"})",
       R"({"num":5,"a":"ab","log":{"flags":["truncated"]}})", ""},
      {"[{truncate_fields: {fields: [num], max_bytes: 2, fail_on_error: true}}]", R"({"num":5})",
       R"({"num":5})", "value cannot be truncated: 5"},
      {"[{truncate_fields: {fields: [a], max_characters: 2}}]", R"({"a":"ab","log":{"flags":"x"}})",
       R"({"a":"ab","log":{"flags":"x"}})", ""},
      // A list of byte values is cut by bytes in both modes; other lists cannot be truncated.
      {"[{truncate_fields: {fields: [b], max_characters: 2}}]", R"({"b":[104,105,106]})",
       R"({"b":[104,105],"log":{"flags":["truncated"]}})", ""},
      {"[{truncate_fields: {fields: [b], max_bytes: 1, fail_on_error: true}}]", R"({"b":["x"]})",
       R"({"b":["x"]})", R"(value cannot be truncated: ["x"])"},
  });
}

// The events are filled directly instead of through JSON, since the inputs include bytes that are
// not valid UTF-8.
TEST_F(ActionsTest, TruncateBytesAndInvalidCharacters) {
  struct Case {
    std::string yaml;
    std::string in;
    std::string out;
  };
  // Some literals are split because a hex escape takes all the hex digits that follow: "\xffbc" in
  // one piece would be a single, too large escape. A value that already fits is returned
  // untouched, so "\xff" followed by b, two characters long, keeps its invalid byte instead of
  // getting U+FFFD.
  const std::vector<Case> cases = {
      // By bytes a multi-byte character may be cut.
      {"[{truncate_fields: {fields: [a], max_bytes: 2}}]", "h\xc3\xa9llo", "h\xc3"},
      // By characters each invalid byte counts as one and comes back as U+FFFD.
      {"[{truncate_fields: {fields: [a], max_characters: 2}}]",
       "\xff"
       "bc",
       "\xef\xbf\xbd"
       "b"},
      {"[{truncate_fields: {fields: [a], max_characters: 2}}]",
       "\xff"
       "b",
       "\xff"
       "b"},
      // Only the kept characters matter: an invalid byte after the cut is dropped unseen, and a
      // valid multi-byte character is kept whole.
      {"[{truncate_fields: {fields: [a], max_characters: 2}}]",
       "ab\xff"
       "c",
       "ab"},
      {"[{truncate_fields: {fields: [a], max_characters: 2}}]", "h\xc3\xa9llo", "h\xc3\xa9"},
      {"[{truncate_fields: {fields: [a], max_characters: 2}}]", "h\xc3\xa9", "h\xc3\xa9"},
      // A sequence cut short by the end of the kept part is one invalid byte.
      {"[{truncate_fields: {fields: [a], max_characters: 2}}]",
       "\xc3"
       "ab",
       "\xef\xbf\xbd"
       "a"},
  };
  for (const Case& c : cases) {
    auto list = Build(c.yaml);
    ASSERT_TRUE(list.ok());
    torva::Event e;
    e.fields.Set("a", Value(c.in));
    RunResult r = (*list)->Run(std::move(e));
    ASSERT_TRUE(r.event.has_value());
    EXPECT_EQ(*r.event->fields.Find("a")->AsString(), c.out) << c.yaml;
  }
}

// Keys the event itself resolves ("@metadata...") are truncated through its get and put.
TEST_F(ActionsTest, TruncateMetadataField) {
  auto list = Build("[{truncate_fields: {fields: ['@metadata.m', '@timestamp'], max_bytes: 3}}]");
  ASSERT_TRUE(list.ok());
  torva::Event e;
  // The metadata is optional and must be set here, or there would be no m to shorten.
  e.meta = MapStr{{"m", "abcdef"}};
  RunResult r = (*list)->Run(std::move(e));
  ASSERT_TRUE(r.event.has_value());
  EXPECT_EQ(r.event->meta->String(), R"({"m":"abc"})");
  // The flag goes to the event's fields although the shortened value sits in the metadata. There
  // is one flag, not two, because @timestamp is not a value that can be cut and is passed over.
  EXPECT_EQ(r.event->fields.String(), R"({"log":{"flags":["truncated"]}})");
  EXPECT_TRUE(r.error.ok()) << r.error.message();  // fail_on_error is off by default
}

// Pins the exact descriptions, including those that differ from the configured name: add_labels
// describes itself as add_fields with flattened keys, and decompress_gzip_field uses a plural.
TEST_F(ActionsTest, Strings) {
  struct Case {
    std::string yaml;
    std::string text;
  };
  // The field lists are shown as the action will use them, so type is gone from drop_fields and
  // has been added to include_fields. truncate_fields puts its limit right after the last field
  // with no separator. A condition is appended after the action's own text. drop_event is accepted
  // with no value at all.
  const std::vector<Case> cases = {
      {"[{add_fields: {fields: {a: 1}}}]", R"(add_fields={"fields":{"a":1}})"},
      {"[{add_labels: {labels: {a: {b: x}}}}]", R"(add_fields={"labels":{"a.b":"x"}})"},
      {"[{add_tags: {tags: [a, b]}}]", "add_tags=a,b"},
      {"[{copy_fields: {fields: [{from: a, to: b}, {from: c, to: d}]}}]",
       "copy_fields=[{From:a To:b} {From:c To:d}]"},
      {"[{rename: {fields: [{from: a, to: b}]}}]", "rename=[{From:a To:b}]"},
      {"[{decode_base64_field: {field: {from: a, to: b}}}]", "decode_base64_field={From:a To:b}"},
      {"[{decompress_gzip_field: {field: {from: a, to: b}}}]",
       "decompress_gzip_fields={From:a To:b}"},
      {"[{decode_json_fields: {fields: [a, b]}}]", "decode_json_fields=a, b"},
      {"[{drop_event: }]", "drop_event"},
      {"[{drop_fields: {fields: [a, type]}}]",
       R"(drop_fields={"Fields":["a"],"IgnoreMissing":false})"},
      {"[{include_fields: {fields: [a]}}]", "include_fields=a, type"},
      {"[{replace: {fields: [{field: f, pattern: 'a.', replacement: b}]}}]",
       "replace=[{Field:f Pattern:a. Replacement:b}]"},
      {"[{truncate_fields: {fields: [a, b], max_bytes: 5}}]", "truncate_fields=a, bmax_bytes=5"},
      {"[{truncate_fields: {fields: [a], max_characters: 3}}]",
       "truncate_fields=amax_characters=3"},
      {"[{drop_fields: {fields: [a], when: {has_fields: [b]}}}]",
       R"(drop_fields={"Fields":["a"],"IgnoreMissing":false}, condition=has_fields: [b])"},
  };
  for (const Case& c : cases) {
    auto list = Build(c.yaml);
    ASSERT_TRUE(list.ok()) << c.yaml << ": " << list.status().message();
    EXPECT_EQ((*list)->String(), c.text);
  }
}

// The messages come from two stages. The key checks run first and name the option and its path;
// the constructor then unpacks the values and puts its own prefix before the reader's text.
TEST_F(ActionsTest, ConstructionErrors) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  // The limits of truncate_fields are checked by presence, not by value: max_bytes: 0 next to
  // max_characters still counts as two. A negative limit passes the key checks and fails only
  // while unpacking, as do a max_depth of 0 and a pattern with an unclosed parenthesis.
  const std::vector<Case> cases = {
      {"[{add_fields: {target: x}}]", "missing fields option in processors.0.add_fields"},
      {"[{add_fields: {fields: {a: 1}, extra: 1}}]",
       "unexpected extra option in processors.0.add_fields"},
      {"[{add_fields: {fields: 5}}]",
       "fail to unpack the add_fields configuration: type mismatch accessing "
       "'processors.0.add_fields.fields'"},
      {"[{add_labels: {labels: {a: 1}, target: x}}]",
       "unexpected target option in processors.0.add_labels"},
      {"[{add_tags: {target: x}}]", "missing tags option in processors.0.add_tags"},
      {"[{copy_fields: {}}]", "missing fields option in processors.0.copy_fields"},
      {"[{drop_event: {x: 1}}]", "unexpected x option in processors.0.drop_event"},
      {"[{drop_fields: {fields: [a], ignore_missing: 7}}]",
       "fail to unpack the drop_fields configuration: "},  // prefix only, see below
      {"[{decode_json_fields: {fields: [a], max_depth: 0}}]",
       "fail to unpack the decode_json_fields configuration: "},
      {"[{truncate_fields: {fields: [a]}}]",
       "missing option, select one from [max_bytes max_characters] in "
       "processors.0.truncate_fields"},
      {"[{truncate_fields: {fields: [a], max_bytes: 0, max_characters: 2}}]",
       "field max_bytes and max_characters are mutually exclusive in processors.0.truncate_fields"},
      {"[{truncate_fields: {fields: [a], max_bytes: -1}}]",
       "fail to unpack the truncate_fields configuration: "},
      {"[{replace: {fields: [{field: f, pattern: '(', replacement: x}]}}]",
       "failed to unpack the replace configuration: "},
      {"[{decompress_gzip_field: {field: {from: a}, bogus: 1}}]",
       "unexpected bogus option in processors.0.decompress_gzip_field"},
  };
  for (const Case& c : cases) {
    auto list = Build(c.yaml);
    // An action that is built after all must end the test here, because there would be no error
    // message to compare.
    ASSERT_FALSE(list.ok()) << c.yaml;
    // Unpack errors carry the configuration reader's text after the action's prefix.
    EXPECT_TRUE(list.status().message().starts_with(c.error))
        << c.yaml << ": " << list.status().message();
  }
}

// Uses a registry of its own, since the fixture's is already filled and the first call has to
// succeed.
TEST(RegisterTest, EveryActionOnceAndDuplicatesFail) {
  Registry r;
  ASSERT_TRUE(Register(r).ok());
  // The names registered for scripts, such as AddFields, must not show up in this list.
  EXPECT_EQ(r.Names(),
            (std::vector<std::string>{"add_fields", "add_labels", "add_tags", "copy_fields",
                                      "decode_base64_field", "decode_json_fields",
                                      "decompress_gzip_field", "drop_event", "drop_fields",
                                      "include_fields", "rename", "replace", "truncate_fields"}));
  // The second call stops at the first entry of the table, so the message names add_fields and no
  // other action.
  EXPECT_EQ(Register(r).message(), "plugin add_fields registration fail add_fields exists already");
}

}  // namespace
}  // namespace torva::processors::actions
