/*
 * Exercises unpacking from YAML text to filled records, checking both the converted values and the
 * exact error messages. MustParse builds the tree, Unpack fills a record through its Describe
 * function, and the assertions read the record or the returned status. The record types at
 * namespace scope are shared: Multiline is nested in both Input and Limits, so a change to its
 * fields or Validate affects several tests. The message texts are compared whole, including path
 * and source.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>

#include "libtorva/cfg/config.h"
#include "libtorva/cfg/value_printer_test.h"

namespace torva::cfg {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The name "k.yml" is the source that appears in the expected messages. A parse failure is
// recorded without stopping the test, and an empty config is returned so that the failed result is
// not dereferenced.
Config MustParse(std::string_view text) {
  platform::Result<Config> c = NewConfigWithYAML(text, "k.yml");
  EXPECT_TRUE(c.ok()) << c.status().message();
  return c.ok() ? *c : Config::New();
}

// Has a required field, a numeric check and a Validate hook, so one small record can fail in three
// different ways.
struct Multiline {
  std::string pattern;
  bool negate = false;
  int max_lines = 500;
  static void Describe(Record<Multiline>& r) {
    r.Field("pattern", &Multiline::pattern, "required");
    r.Field("negate", &Multiline::negate);
    r.Field("max_lines", &Multiline::max_lines, "positive");
  }
  // Runs after the fields are filled and validated. The returned text has no location; the
  // unpacking code adds the path of the enclosing field.
  platform::Status Validate() const {
    if (pattern == "bad") return platform::Status::Invalid("pattern must not be bad");
    return {};
  }
};

// Inlined into Input, so type and tags are read from the input's own dictionary and not from a
// "common" key.
struct Common {
  std::string type = "log";
  std::vector<std::string> tags;
  static void Describe(Record<Common>& r) {
    r.Field("type", &Common::type);
    r.Field("tags", &Common::tags);
  }
};

// Gives each member a different type so that one document passes through many conversion branches.
// The initializers double as the expected values for keys the document leaves out.
struct Input {
  Common common;
  std::vector<std::string> paths;
  nanoseconds scan_frequency = seconds(10);
  uint16_t port = 5044;
  int8_t small = 0;
  double ratio = 0;
  std::optional<Multiline> multiline;
  std::map<std::string, std::string> fields;
  Config json;
  Regexp include;
  ByteSize max_bytes{10 * 1024 * 1024};
  FileMode mode{0600};
  Value extra;
  bool init_ran = false;
  static void Describe(Record<Input>& r) {
    r.Inline(&Input::common);
    r.Field("paths", &Input::paths, "required");
    // The dot makes this a path: frequency is looked up below scan.
    r.Field("scan.frequency", &Input::scan_frequency, "min=1s");
    r.Field("port", &Input::port);
    r.Field("small", &Input::small);
    r.Field("ratio", &Input::ratio, "max=1");
    r.Field("multiline", &Input::multiline);
    r.Field("fields", &Input::fields);
    r.Field("json", &Input::json);
    r.Field("include", &Input::include);
    r.Field("max_bytes", &Input::max_bytes);
    r.Field("mode", &Input::mode);
    r.Field("extra", &Input::extra);
  }
  // Records that the hook ran. For a list element it runs twice, once on the fresh item and again
  // in UnpackRecord, so such a hook must give the same result when repeated.
  void InitDefaults() { init_ran = true; }
};

// Puts the list of records under a dotted key, next to a ConfigNamespace, whose name comes from
// the tree itself.
struct Root {
  std::vector<Input> inputs;
  ConfigNamespace output;
  static void Describe(Record<Root>& r) {
    r.Field("kestrup.inputs", &Root::inputs);
    r.Field("output", &Root::output);
  }
};

TEST(UnpackTest, FillsARealisticRecord) {
  // Must be set before the port reference is resolved.
  setenv("SKV_UNPACK_PORT", "8080", 1);
  Config c = MustParse(R"(
kestrup.inputs:
  - type: log
    paths: /var/log/a.log
    tags: [web, prod]
    scan.frequency: 1m30s
    port: ${SKV_UNPACK_PORT}
    small: "-5"
    ratio: 0.25
    multiline: {pattern: '^\[', negate: true}
    fields: {app: shop, env: '${missing.key:dev}'}
    json: {keys_under_root: true, ref: '${not.resolved.yet}'}
    include: '^ERR'
    max_bytes: 1MiB
    mode: 0640
    extra: {a: [1, x]}
  - paths: [b.log, c.log]
output.http.url: http://collector
)");
  Root root;
  platform::Status st = c.Unpack(&root);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_EQ(root.inputs.size(), 2u);
  const Input& a = root.inputs[0];
  // init_ran is not in Describe, so only the hook can have set it.
  EXPECT_TRUE(a.init_ran);
  EXPECT_EQ(a.common.type, "log");
  EXPECT_EQ(a.common.tags, (std::vector<std::string>{"web", "prod"}));
  // The document gives a plain string here, which becomes a one-element list.
  EXPECT_EQ(a.paths, (std::vector<std::string>{"/var/log/a.log"}));
  // 1m30s is 90 seconds, which also satisfies min=1s.
  EXPECT_EQ(a.scan_frequency, seconds(90));
  EXPECT_EQ(a.port, 8080);
  // The document quotes this number, so it takes the text branch of ToSigned and is then checked
  // against the int8_t range.
  EXPECT_EQ(a.small, -5);
  EXPECT_EQ(a.ratio, 0.25);
  ASSERT_TRUE(a.multiline.has_value());
  EXPECT_EQ(a.multiline->pattern, "^\\[");
  EXPECT_TRUE(a.multiline->negate);
  // The optional's record was created from its initializers, so a key missing inside it keeps its
  // default.
  EXPECT_EQ(a.multiline->max_lines, 500);
  // env refers to a key that does not exist and falls back to the text after the colon.
  EXPECT_EQ(a.fields, (std::map<std::string, std::string>{{"app", "shop"}, {"env", "dev"}}));
  // The sub-tree keeps its full path, including the list index.
  EXPECT_EQ(a.json.Path(), "kestrup.inputs.0.json");
  EXPECT_TRUE(*a.json.Bool("keys_under_root"));
  EXPECT_FALSE(a.json.String("ref").ok());  // resolved only when read
  EXPECT_TRUE(a.include.Match("ERR: x"));
  EXPECT_FALSE(a.include.Match("x ERR"));
  EXPECT_EQ(a.max_bytes.bytes, 1024u * 1024u);
  EXPECT_EQ(a.mode.mode, 0640u);
  EXPECT_EQ(a.extra, Value(Value::Map{{"a", Value::List{int64_t{1}, "x"}}}));

  // The second input sets only paths. Its absent multiline stays disengaged, so the required
  // pattern inside it is not demanded.
  const Input& b = root.inputs[1];
  EXPECT_EQ(b.common.type, "log");
  EXPECT_EQ(b.paths.size(), 2u);
  EXPECT_EQ(b.scan_frequency, seconds(10));  // default kept
  EXPECT_EQ(b.port, 5044);
  EXPECT_FALSE(b.multiline.has_value());
  EXPECT_EQ(b.mode.mode, 0600u);

  // The single key below output becomes the name, and the settings under that key become the
  // config.
  EXPECT_EQ(root.output.Name(), "http");
  EXPECT_EQ(*root.output.Config().String("url"), "http://collector");
}

// Reads each text into two duration types at once, to show that the nanosecond result is cast to
// the member's own unit. A plain 1.5 is 1.5 seconds, so d gets 1500000000 ns and ms gets 1500.
TEST(UnpackTest, DurationsFromNumbersAndText) {
  struct D {
    nanoseconds d{0};
    milliseconds ms{0};
    static void Describe(Record<D>& r) {
      r.Field("d", &D::d);
      r.Field("ms", &D::ms);
    }
  };
  const std::pair<std::string, nanoseconds> cases[] = {
      {"30", seconds(30)},          {"1.5", milliseconds(1500)}, {"2m", seconds(120)},
      {"300ms", milliseconds(300)}, {"'10'", nanoseconds(0)},    {"72h", std::chrono::hours(72)},
  };
  for (const auto& [text, want] : cases) {
    D d;
    platform::Status st = MustParse("d: " + text + "\nms: " + text).Unpack(&d);
    // Quoting makes the 10 a string, and duration text needs a unit. Fields are unpacked in
    // Describe order, so the error names d and ms is not reached. The duration listed for this
    // case is unused.
    if (text == "'10'") {
      EXPECT_EQ(st.message(), "missing unit in duration \"10\" accessing 'd' (source:'k.yml')");
      continue;
    }
    ASSERT_TRUE(st.ok()) << text << ": " << st.message();
    EXPECT_EQ(d.d, want) << text;
    EXPECT_EQ(d.ms, std::chrono::duration_cast<milliseconds>(want)) << text;
  }
}

// Covers the validators on many field types. An absent field skips all of them except required,
// which is why m and re may start out empty despite nonzero.
struct Limits {
  int64_t events = 4096;
  uint8_t u8 = 1;
  int32_t i32 = 1;
  uint64_t u64 = 1;
  double f = 1;
  bool b = false;
  std::string s = "x";
  std::vector<int> list{1};
  std::map<std::string, int> m;
  nanoseconds timeout = seconds(1);
  Regexp re;
  Multiline nested;
  static void Describe(Record<Limits>& r) {
    // The blank after the comma also checks that validator names are trimmed.
    r.Field("events", &Limits::events, "min=32, max=65536");
    r.Field("u8", &Limits::u8, "nonzero");
    r.Field("i32", &Limits::i32, "positive");
    r.Field("u64", &Limits::u64);
    r.Field("f", &Limits::f, "min=0.5");
    r.Field("b", &Limits::b);
    r.Field("s", &Limits::s, "nonzero");
    // nonzero looks at the list as a whole, while positive is applied to each element. A bad
    // element is reported under the list's path, not its index.
    r.Field("list", &Limits::list, "nonzero,positive");
    r.Field("m", &Limits::m, "nonzero");
    r.Field("timeout", &Limits::timeout, "positive, max=1m");
    r.Field("re", &Limits::re, "nonzero");
    r.Field("nested", &Limits::nested);
  }
};

TEST(UnpackTest, ConversionAndValidationErrors) {
  // Each document sets one top-level key, so the message can come only from that field. Conversion
  // errors precede validator errors: 256 for u8 fails on range, and 0 converts and then fails
  // nonzero. The absent nested.pattern has no source in its message because there is no value to
  // take one from.
  const std::pair<std::string, std::string> cases[] = {
      {"events: 0", "requires value < 32 accessing 'events' (source:'k.yml')"},
      {"events: 70000", "requires value > 65536 accessing 'events' (source:'k.yml')"},
      {"events: 3.9e19", "integer overflow accessing 'events' (source:'k.yml')"},
      {"events: abc", "can not convert 'string' into 'int64' accessing 'events' (source:'k.yml')"},
      {"u8: 256", "integer overflow accessing 'u8' (source:'k.yml')"},
      {"u8: -1", "negative value accessing 'u8' (source:'k.yml')"},
      {"u8: 0", "zero value accessing 'u8' (source:'k.yml')"},
      {"i32: -2", "negative value accessing 'i32' (source:'k.yml')"},
      {"i32: 2147483648", "integer overflow accessing 'i32' (source:'k.yml')"},
      {"u64: '-3'", "negative value accessing 'u64' (source:'k.yml')"},
      {"f: 0.25", "requires value < 0.5 accessing 'f' (source:'k.yml')"},
      {"b: maybe", "can not convert 'string' into 'bool' accessing 'b' (source:'k.yml')"},
      {"b: [true]", "can not convert 'array' into 'bool' accessing 'b' (source:'k.yml')"},
      {"s: ''", "string value is not set accessing 's' (source:'k.yml')"},
      {"list: []", "empty array accessing 'list' (source:'k.yml')"},
      {"list: [1, -1]", "negative value accessing 'list' (source:'k.yml')"},
      {"m: {a: x}", "can not convert 'string' into 'int32' accessing 'm.a' (source:'k.yml')"},
      {"m: []", "can not convert 'array' into 'object' accessing 'm' (source:'k.yml')"},
      {"timeout: -1s", "negative value accessing 'timeout' (source:'k.yml')"},
      {"timeout: 2m", "requires duration > 1m0s accessing 'timeout' (source:'k.yml')"},
      {"timeout: soon", "invalid duration \"soon\" accessing 'timeout' (source:'k.yml')"},
      {"timeout: 5x", "unknown unit \"x\" in duration \"5x\" accessing 'timeout' (source:'k.yml')"},
      {"re: '(a'",
       "Failed to compile regular expression with '(a' accessing 're' "
       "(source:'k.yml')"},
      {"nested: 5",
       "required 'object', but found 'int' in field 'nested' accessing 'nested' "
       "(source:'k.yml')"},
      {"nested: {negate: true}", "missing required field accessing 'nested.pattern'"},
      {"nested: {pattern: bad}", "pattern must not be bad accessing 'nested' (source:'k.yml')"},
      {"nested: {pattern: x, max_lines: -1}",
       "negative value accessing 'nested.max_lines' (source:'k.yml')"},
  };
  for (const auto& [doc, want] : cases) {
    // A fresh record for each case, since a failed unpack can leave converted fields behind.
    Limits l;
    platform::Status st = MustParse(doc).Unpack(&l);
    EXPECT_EQ(st.message(), want) << doc;
  }
}

// Shows the accepted cross-type conversions, with each value also passing its field's validators.
TEST(UnpackTest, ValidHooksAndTextConversions) {
  Limits l;
  platform::Status st = MustParse(
                            "events: '0x40'\nu8: 255\ni32: 7.9\nu64: 18446744073709551615\n"
                            "f: '2.5'\nb: 'T'\ns: 12\nlist: 3\nm: {a: 1}\nnested: {pattern: p}")
                            .Unpack(&l);
  ASSERT_TRUE(st.ok()) << st.message();
  // Hexadecimal text is read as an integer: 0x40 is 64, above the minimum of 32.
  EXPECT_EQ(l.events, 64);
  EXPECT_EQ(l.u8, 255);
  EXPECT_EQ(l.i32, 7);  // floats are truncated
  // This is the largest uint64_t, which int64_t cannot hold, so it checks that the value stays
  // unsigned all the way and that the upper limit is inclusive.
  EXPECT_EQ(l.u64, 18446744073709551615ULL);
  EXPECT_EQ(l.f, 2.5);
  EXPECT_TRUE(l.b);
  EXPECT_EQ(l.s, "12");
  EXPECT_EQ(l.list, std::vector<int>{3});  // a single value is a one-element list
  EXPECT_EQ(l.m.at("a"), 1);
  EXPECT_EQ(l.nested.pattern, "p");
}

TEST(UnpackTest, MissingFieldsKeepDefaultsButRequiredFails) {
  Limits l;
  l.nested.pattern = "preset";  // a missing nested record keeps its values and is validated
  // The document's only key is not in Describe, and it is ignored without an error.
  ASSERT_TRUE(MustParse("other: 1").Unpack(&l).ok());
  EXPECT_EQ(l.events, 4096);
  EXPECT_EQ(l.s, "x");

  Multiline m;
  EXPECT_EQ(MustParse("negate: true").Unpack(&m).message(),
            "missing required field accessing 'pattern'");
  // An explicit null counts as absent, so it gives the same message as leaving the key out.
  EXPECT_EQ(MustParse("pattern: null").Unpack(&m).message(),
            "missing required field accessing 'pattern'");
  // The document still has no nested key, so the preset value is what Validate rejects. The
  // message names the path but no source.
  l.nested.pattern = "bad";
  EXPECT_EQ(MustParse("other: 1").Unpack(&l).message(),
            "pattern must not be bad accessing 'nested'");
}

TEST(UnpackTest, UnknownValidatorAndTopLevelShapes) {
  struct Bad {
    int x = 0;
    // Parsing the spec accepts any name. The unknown one is found when validators run, after
    // required has passed for the value 1.
    static void Describe(Record<Bad>& r) { r.Field("x", &Bad::x, "required, even"); }
  };
  Bad b;
  EXPECT_EQ(MustParse("x: 1").Unpack(&b).message(),
            "unknown validator 'even' accessing 'x' (source:'k.yml')");
  // The root has an empty path, which shows as '' in the text and as "accessing config" at the
  // end.
  EXPECT_EQ(MustParse("[1]").Unpack(&b).message(),
            "required 'object', but found 'array' in field '' accessing config (source:'k.yml')");
  EXPECT_EQ(Config().Unpack(&b).message(), "config is nil accessing config");

  // Types without Describe take the other branch of Config::Unpack, so a list or map can be the
  // whole document.
  std::vector<int> list;
  ASSERT_TRUE(MustParse("[1, 2]").Unpack(&list).ok());
  EXPECT_EQ(list, (std::vector<int>{1, 2}));
  // Each top-level key becomes an entry holding its raw sub-tree.
  std::map<std::string, Config> sections;
  ASSERT_TRUE(MustParse("a: {x: 1}\nb: {c: 2}").Unpack(&sections).ok());
  EXPECT_EQ(*sections.at("b").Int("c"), 2);
}

// A type with its own unpack hook found by argument-dependent lookup.
struct Level {
  // Stays 0 until the hook accepts a name, which sets it to 1 or 2.
  int value = 0;
};
// Has to sit in the same namespace as Level with this parameter list, or the lookup fails and
// Level matches no branch of UnpackValue. Hooks are tried before the built-in conversions.
platform::Status TorvaUnpack(const RawValue& raw, Level* out) {
  Value v = raw.Scalar();
  // A number such as 3 is refused here instead of being turned into text.
  if (!v.is_string()) return raw.Error("level must be a name");
  if (v.as_string() == "debug") {
    out->value = 1;
  } else if (v.as_string() == "info") {
    out->value = 2;
  } else {
    return raw.Error("unknown level '" + v.as_string() + "'");
  }
  return {};
}

// Uses the hook both for a plain member and for list elements, where it is called once per element
// with that element's own path.
TEST(UnpackTest, UnpackHooks) {
  struct Logging {
    Level level;
    std::vector<Level> more;
    static void Describe(Record<Logging>& r) {
      r.Field("level", &Logging::level);
      r.Field("more", &Logging::more);
    }
  };
  Logging l;
  ASSERT_TRUE(MustParse("level: debug\nmore: [info, debug]").Unpack(&l).ok());
  EXPECT_EQ(l.level.value, 1);
  ASSERT_EQ(l.more.size(), 2u);
  EXPECT_EQ(l.more[0].value, 2);
  EXPECT_EQ(MustParse("level: loud").Unpack(&l).message(),
            "unknown level 'loud' accessing 'level' (source:'k.yml')");
  // The first element converts and the second fails, so the path ends in index 1. The list is
  // built aside and assigned only when complete, so l.more keeps its earlier contents.
  EXPECT_EQ(MustParse("more: [info, 3]").Unpack(&l).message(),
            "level must be a name accessing 'more.1' (source:'k.yml')");
}

}  // namespace
}  // namespace torva::cfg
