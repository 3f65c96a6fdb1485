/*
 * Tests for configuration trees: YAML reading, path lookups, writes, layered merges, section and
 * namespace rules, debug output and YAML writing. Most tests build a tree from a short YAML text
 * with MustYAML and compare either single typed reads or the whole tree, turned into a generic
 * value by MustValue. Error tests compare full messages, so the wording, the path and the source
 * suffix are all part of what is checked.
 */
#include "libtorva/cfg/config.h"

#include <gtest/gtest.h>

#include <cmath>

#include "libtorva/cfg/value_printer_test.h"

namespace torva::cfg {
namespace {

// Uses EXPECT because ASSERT works only in functions returning void. On a parse error the failure
// is recorded and an empty tree returned, so the calling test can go on without dereferencing a
// failed result.
Config MustYAML(std::string_view text, std::string_view source = "test.yml") {
  platform::Result<Config> c = NewConfigWithYAML(text, source);
  EXPECT_TRUE(c.ok()) << c.status().message();
  return c.ok() ? *c : Config::New();
}

// Resolves references on the way, so a tree with a bad reference fails here and yields null.
Value MustValue(const Config& c) {
  platform::Result<Value> v = c.ToValue();
  EXPECT_TRUE(v.ok()) << v.status().message();
  return v.ok() ? *v : Value();
}

TEST(YAMLTest, ScalarsFollowYAML11) {
  // Leading zero means octal: 0755 is 7*64 + 5*8 + 5 = 493. Quotes keep a text as text, so
  // '"0755"' is not a number. 18446744073709551615 is above the int64 maximum and must arrive as
  // uint64, and "1.2.3" and the date stay text.
  const std::pair<std::string, Value> cases[] = {
      {"yes", Value(true)},
      {"Off", Value(false)},
      {"n", Value(false)},
      {"~", Value()},
      {"null", Value()},
      {"", Value()},
      {"0755", Value(int64_t{493})},
      {"0x1F", Value(int64_t{31})},
      {"-7", Value(int64_t{-7})},
      {"1_000", Value(int64_t{1000})},
      {"1.5", Value(1.5)},
      {"1e3", Value(1000.0)},
      {"-.inf", Value(-HUGE_VAL)},
      {"'yes'", Value("yes")},
      {"\"0755\"", Value("0755")},
      {"18446744073709551615", Value(uint64_t{18446744073709551615ULL})},
      {"1.2.3", Value("1.2.3")},
      {"2024-01-02", Value("2024-01-02")},
  };
  for (const auto& [text, want] : cases) {
    // The scalar is placed under a key because a bare scalar is refused at the top level.
    Config c = MustYAML("v: " + text);
    EXPECT_EQ(MustValue(c).as_map().at("v"), want) << text;
  }
  // NaN is not equal to itself, so it cannot go into the table above and is tested with isnan.
  Value nan = MustValue(MustYAML("v: .nan")).as_map().at("v");
  EXPECT_TRUE(nan.is_float() && std::isnan(nan.as_float()));
}

TEST(YAMLTest, TopLevelAndKeyErrors) {
  // Top-level type errors carry a source but no path, whereas key errors name the dictionary or
  // key at fault.
  const std::pair<std::string, std::string> cases[] = {
      {"just text",
       "type 'string' is not supported on top level of config, only dictionary or "
       "list (source:'f.yml')"},
      {"42",
       "type 'int' is not supported on top level of config, only dictionary or list "
       "(source:'f.yml')"},
      {"a:\n  1: x", "string key required when merging into 'a' accessing 'a' (source:'f.yml')"},
      {"a: 1\na: 2", "duplicate key accessing 'a' (source:'f.yml')"},
  };
  for (const auto& [text, want] : cases) {
    platform::Result<Config> c = NewConfigWithYAML(text, "f.yml");
    ASSERT_FALSE(c.ok()) << text;
    EXPECT_EQ(c.status().message(), want);
  }
  platform::Result<Config> bad = NewConfigWithYAML("a: [1, 2", "f.yml");
  ASSERT_FALSE(bad.ok());
  // Only the source suffix is compared, so the test does not depend on how the parser words a
  // syntax error.
  EXPECT_NE(bad.status().message().find("(source:'f.yml')"), std::string::npos);
}

// An empty document gives an empty dictionary, not a nil tree, so it can be used as a layer in a
// merge.
TEST(YAMLTest, EmptyDocumentAndListTopLevel) {
  Config empty = MustYAML("");
  EXPECT_TRUE(empty.IsDict());
  EXPECT_TRUE(empty.GetFields().empty());
  Config list = MustYAML("- a\n- b");
  EXPECT_TRUE(list.IsArray());
  // The empty name addresses the root list itself, and index 1 its second element.
  EXPECT_EQ(*list.String("", 1), "b");
}

TEST(YAMLTest, DottedKeysNestAndMergeKeysApply) {
  // "output.http.url" and the nested "output: http:" must end up in one dictionary. In derived, a
  // comes from the merge key, while the explicit b: 3 wins over the 2 from base.
  Config c = MustYAML(
      "output.http.url: x\noutput:\n  http:\n    gzip: true\n"
      "base: &b {a: 1, b: 2}\nderived:\n  <<: *b\n  b: 3\n");
  EXPECT_EQ(*c.String("output.http.url"), "x");
  EXPECT_TRUE(*c.Bool("output.http.gzip"));
  EXPECT_EQ(*c.Int("derived.a"), 1);
  EXPECT_EQ(*c.Int("derived.b"), 3);
}

// Each level lists the one before ten times. a0 has 10 items, a1 stands for 100, and a8 for 10^9,
// all from a few short lines, so the loader has to refuse the document instead of expanding it.
TEST(YAMLTest, AliasBombIsRefused) {
  std::string doc = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) doc += std::string(j ? ", " : "") + "*a" + std::to_string(i - 1);
    doc += "]\n";
  }
  platform::Result<Config> c = NewConfigWithYAML(doc, "bomb.yml");
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.status().message().find("document too large"), std::string::npos);
}

TEST(ConfigTest, ValuesKnowPathAndSource) {
  Config c = MustYAML("kestrup:\n  inputs:\n    - paths: [a.log]\n");
  // A numeric path part indexes an array, so "inputs.0" reaches the first input without the idx
  // argument.
  platform::Result<std::optional<RawValue>> raw = c.Lookup("kestrup.inputs.0.paths");
  ASSERT_TRUE(raw.ok() && raw->has_value());
  EXPECT_EQ((*raw)->Path(), "kestrup.inputs.0.paths");
  EXPECT_EQ((*raw)->Source(), "test.yml");
  // The same element reached through idx reports the same path as through the dotted form.
  Config input = *c.Child("kestrup.inputs", 0);
  EXPECT_EQ(input.Path(), "kestrup.inputs.0");
  EXPECT_EQ(input.PathOf("paths"), "kestrup.inputs.0.paths");
  EXPECT_EQ(c.Path(), "");
}

TEST(ConfigTest, ReadingConvertsAndReportsMissingFields) {
  Config c = MustYAML("a: {b: 1, s: '12', f: 2.5, t: 'true', l: [x, z]}");
  // The quoted '12' is text but still reads as an integer, and further down 2.5 reads as text and
  // 'true' as a boolean.
  EXPECT_EQ(*c.Int("a.b"), 1);
  EXPECT_EQ(*c.Int("a.s"), 12);
  EXPECT_EQ(*c.Float("a.f"), 2.5);
  EXPECT_EQ(*c.String("a.f"), "2.5");
  EXPECT_TRUE(*c.Bool("a.t"));
  EXPECT_EQ(*c.String("a.l", 1), "z");
  EXPECT_EQ(*c.CountField("a.l"), 2);
  // A single value counts as a list of one.
  EXPECT_EQ(*c.CountField("a.b"), 1);
  EXPECT_TRUE(c.Has("a.l", 1));
  // The list has two elements, so index 2 is one past the end and simply absent.
  EXPECT_FALSE(c.Has("a.l", 2));
  EXPECT_TRUE(c.HasField("a"));
  // HasField takes a literal key, so a dotted path does not match although a.b exists.
  EXPECT_FALSE(c.HasField("a.b"));
  EXPECT_EQ(c.Child("a")->GetFields(), (std::vector<std::string>{"b", "f", "l", "s", "t"}));

  platform::Result<int64_t> missing = c.Int("a.zz");
  EXPECT_EQ(missing.status().code(), platform::Code::kNotFound);
  // There is no source suffix, because a missing value has no node that could know one.
  EXPECT_EQ(missing.status().message(), "missing field accessing 'a.zz'");
  EXPECT_EQ(c.Int("a.l").status().message(),
            "can not convert 'array' into 'int64' accessing 'a.l' (source:'test.yml')");
  EXPECT_EQ(c.Bool("a.f").status().message(),
            "can not convert 'float' into 'bool' accessing 'a.f' (source:'test.yml')");
  // Reading through a nil handle must give an error, not crash.
  EXPECT_FALSE(Config().Int("x").ok());
}

TEST(ConfigTest, WritingCreatesPathsAndRemoves) {
  Config c = Config::New();
  // MetaData sets the source for this one write; the Lookup below checks that the stored value
  // kept it.
  ASSERT_TRUE(c.SetString("path.data", -1, "/d", {MetaData("command line flag")}).ok());
  ASSERT_TRUE(c.SetInt("n", -1, -3).ok());
  ASSERT_TRUE(c.SetFloat("f", -1, 0.5).ok());
  // Writing index 2 of a list that does not exist yet creates the list and fills it up, so
  // CountField gives 3 afterwards.
  ASSERT_TRUE(c.SetBool("list", 2, true).ok());
  ASSERT_TRUE(c.SetChild("sub", -1, MustYAML("k: v")).ok());
  EXPECT_EQ(*c.String("path.data"), "/d");
  EXPECT_EQ((*c.Lookup("path.data"))->Source(), "command line flag");
  EXPECT_EQ(*c.Int("n"), -3);
  EXPECT_EQ(*c.Float("f"), 0.5);
  EXPECT_EQ(*c.CountField("list"), 3);
  EXPECT_TRUE(*c.Bool("list", 2));
  EXPECT_EQ(*c.String("sub.k"), "v");
  // The inserted tree was a root with an empty path; as a child it must report its new place.
  EXPECT_EQ(c.Child("sub")->Path(), "sub");

  // Of three elements two remain, and the one at index 1 must report "list.1" instead of its old
  // position.
  EXPECT_TRUE(*c.Remove("list", 0));
  EXPECT_EQ(*c.CountField("list"), 2);
  EXPECT_EQ((*c.Lookup("list.1"))->Path(), "list.1");
  EXPECT_TRUE(*c.Remove("path.data"));
  EXPECT_FALSE(c.Has("path.data"));
  // A missing parent is no error: there was nothing to remove, so the call succeeds with false.
  EXPECT_FALSE(*c.Remove("nope.x"));
}

// Assigning a Config copies the handle, so shared sees the write of 2. The clone was taken before
// the write and keeps 1.
TEST(ConfigTest, HandlesShareAndCloneCopies) {
  Config a = MustYAML("x: 1");
  Config shared = a;
  Config copy = a.Clone();
  ASSERT_TRUE(a.SetInt("x", -1, 2).ok());
  EXPECT_EQ(*shared.Int("x"), 2);
  EXPECT_EQ(*copy.Int("x"), 1);
}

TEST(ConfigTest, ChildKeepsTreeAlive) {
  Config child;
  {
    Config root = MustYAML("a: {b: '${c}'}\nc: 5");
    // After this block only child is left of the tree. Reading b must still find c, which lies
    // outside the child at the root, so the handle has to keep the whole tree alive.
    child = *root.Child("a");
  }
  EXPECT_EQ(*child.Int("b"), 5);
  EXPECT_EQ(child.Path(), "a");
}

// One merge scenario: docs are parsed and merged in order with opts, and the result as a generic
// value must equal want.
struct MergeCase {
  std::string name;
  std::vector<std::string> docs;
  std::vector<Option> opts;
  Value want;
};

TEST(MergeTest, Layers) {
  // By default dictionaries merge by key and arrays by index: {id: C, z: 2} over {id: A, x: 1}
  // keeps x, and the second element stays as it was. The last three cases merge [3] into [1, 2]
  // and show how each option changes that: [3], [1, 2, 3] and [3, 1, 2].
  const MergeCase cases[] = {
      {"dotted and nested keys meet",
       {"a.b: 1", "a: {c: 2}"},
       {},
       Value::Map{{"a", Value::Map{{"b", int64_t{1}}, {"c", int64_t{2}}}}}},
      {"later scalar replaces dictionary",
       {"a: {b: 1}", "a: 3"},
       {},
       Value::Map{{"a", int64_t{3}}}},
      {"later dictionary replaces scalar",
       {"a: 3", "a: {b: 1}"},
       {},
       Value::Map{{"a", Value::Map{{"b", int64_t{1}}}}}},
      {"arrays merge by index",
       {"in: [{id: A, x: 1}, {id: B}]", "in: [{id: C, z: 2}]"},
       {},
       Value::Map{{"in", Value::List{Value::Map{{"id", "C"}, {"x", int64_t{1}}, {"z", int64_t{2}}},
                                     Value::Map{{"id", "B"}}}}}},
      {"longer array extends",
       {"l: [1]", "l: [2, 3]"},
       {},
       Value::Map{{"l", Value::List{int64_t{2}, int64_t{3}}}}},
      {"replace",
       {"l: [1, 2]", "l: [3]"},
       {ReplaceValues()},
       Value::Map{{"l", Value::List{int64_t{3}}}}},
      {"append",
       {"l: [1, 2]", "l: [3]"},
       {AppendValues()},
       Value::Map{{"l", Value::List{int64_t{1}, int64_t{2}, int64_t{3}}}}},
      {"prepend",
       {"l: [1, 2]", "l: [3]"},
       {PrependValues()},
       Value::Map{{"l", Value::List{int64_t{3}, int64_t{1}, int64_t{2}}}}},
  };
  for (const MergeCase& c : cases) {
    std::vector<Config> configs;
    for (const std::string& d : c.docs) configs.push_back(MustYAML(d));
    platform::Result<Config> merged = MergeConfigsWithOptions(configs, c.opts);
    ASSERT_TRUE(merged.ok()) << c.name << ": " << merged.status().message();
    EXPECT_EQ(MustValue(*merged), c.want) << c.name << ": " << MustValue(*merged).ToJSON();
  }
}

// The source belongs to each value, not to the tree: the overwritten b reports the second file,
// while a keeps the first.
TEST(MergeTest, MergedValuesKeepTheirSources) {
  platform::Result<Config> merged =
      MergeConfigs({MustYAML("a: 1\nb: 1", "one.yml"), MustYAML("b: 2", "two.yml")});
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ((*merged->Lookup("a"))->Source(), "one.yml");
  EXPECT_EQ((*merged->Lookup("b"))->Source(), "two.yml");
}

TEST(MergeTest, GenericValuesAndMismatches) {
  Config c = Config::New();
  // A dotted key in a generic map is split into nested dictionaries, as it is for YAML.
  ASSERT_TRUE(c.Merge(Value(Value::Map{{"x.y", int64_t{1}}})).ok());
  EXPECT_EQ(*c.Int("x.y"), 1);
  // The target is a dictionary, so a list at the top level cannot be merged into it; a bare scalar
  // is refused as well.
  EXPECT_FALSE(c.Merge(MustYAML("[1]")).ok());
  EXPECT_FALSE(c.Merge(Value(3)).ok());
  EXPECT_FALSE(NewConfigFrom(Value("text")).ok());
}

TEST(EnabledTest, Rules) {
  const std::pair<std::string, bool> cases[] = {
      {"s: {}", true},
      {"s: {enabled: false}", false},
      {"s: {enabled: true}", true},
      {"s: {enabled: 'no way'}", true},  // not a boolean: counts as enabled
      {"s: {enabled: 'false'}", false},
  };
  for (const auto& [doc, want] : cases) {
    // The text 'false' disables a section just like the boolean, and an empty section is enabled
    // because the key is optional.
    EXPECT_EQ(MustYAML(doc).Child("s")->Enabled(), want) << doc;
  }
  EXPECT_FALSE(Config().Enabled());
}

TEST(NamespaceTest, PicksTheOneEnabledAlternative) {
  ConfigNamespace ns;
  // console is switched off, so http is the one candidate left although the section has two keys.
  ASSERT_TRUE(
      ns.Unpack(*MustYAML("output: {http: {url: u}, console: {enabled: false}}").Child("output"))
          .ok());
  EXPECT_TRUE(ns.IsSet());
  EXPECT_EQ(ns.Name(), "http");
  EXPECT_EQ(*ns.Config().String("url"), "u");

  ConfigNamespace none;
  // Having no enabled alternative is a success that leaves the namespace unset.
  ASSERT_TRUE(none.Unpack(*MustYAML("o: {a: {enabled: false}}").Child("o")).ok());
  EXPECT_FALSE(none.IsSet());

  ConfigNamespace two;
  // Empty sub-trees count as enabled, so both are candidates. The error names the enclosing
  // section, not one of the alternatives.
  platform::Status st = two.Unpack(*MustYAML("o: {a: {}, b: {}}").Child("o"));
  EXPECT_EQ(st.message(), "more than one namespace configured accessing 'o' (source:'test.yml')");
}

TEST(DebugTest, MasksPrivateKeysAtAnyDepth) {
  // Covers a text value, a list under a private key and a private key inside a list of
  // dictionaries.
  Config c = MustYAML(
      "output: {http: {url: 'http://u:p@h', password: secret, hosts: [a, b], gzip: true}}\n"
      "list: [{pass: p}]\n");
  std::string masked = DebugString(c, true);
  EXPECT_EQ(masked.find("secret"), std::string::npos);
  EXPECT_EQ(masked.find("u:p@h"), std::string::npos);
  // The quotes are part of the search, so only a whole value p matches and not the letter inside
  // another word.
  EXPECT_EQ(masked.find("\"p\""), std::string::npos);
  // Each element of a masked list is replaced by itself, so its length stays visible, and gzip
  // below is printed as it is.
  EXPECT_NE(masked.find("\"hosts\": [\n        \"xxxxx\",\n        \"xxxxx\"\n      ]"),
            std::string::npos)
      << masked;
  EXPECT_NE(masked.find("\"gzip\": true"), std::string::npos);
  EXPECT_NE(DebugString(c, false).find("secret"), std::string::npos);
  // The reference is never closed, so the tree cannot be read. rfind with position 0 tests that
  // the output starts with the error prefix.
  EXPECT_EQ(DebugString(MustYAML("a: '${'"), false).rfind("<config error> ", 0), 0u);
}

TEST(DebugTest, PrintDebugHonoursSelectors) {
  std::vector<std::pair<std::string, std::string>> logged;
  Config c = MustYAML("password: s");
  // The empty entry stands for no selector enabled, in which case nothing may be logged.
  for (const std::string enabled : {"", "config", "config-with-passwords"}) {
    logged.clear();
    // The hooks capture logged and enabled by reference, so they are set anew on each pass, when
    // enabled is a new variable.
    SetDebugHooks(
        {[&](std::string_view sel) { return !enabled.empty() && sel == enabled; },
         [&](std::string_view sel, std::string_view msg) { logged.emplace_back(sel, msg); }});
    c.PrintDebugf("loaded {}", "kestrup.yml");
    if (enabled.empty()) {
      EXPECT_TRUE(logged.empty());
      continue;
    }
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].first, enabled);
    std::string want_value = enabled == "config" ? "xxxxx" : "s";
    // The message comes first, then a line end and the tree as JSON. Only the "config" selector
    // masks the password.
    EXPECT_EQ(logged[0].second, "loaded kestrup.yml\n{\n  \"password\": \"" + want_value + "\"\n}");
  }
  // Clears the hooks, whose captured locals end with this test.
  SetDebugHooks({});
}

TEST(YAMLWriterTest, RoundTripsTypes) {
  // Holds texts that would change type or break when written plainly: "yes" would read as a
  // boolean, "0755" as octal 493 and "v: x" as a dictionary. The float 2.0 must not come back as
  // an integer, and "a\nb" must keep its line break.
  Value v = Value::Map{{"b", true},
                       {"i", int64_t{-3}},
                       {"f", 2.0},
                       {"s", "yes"},
                       {"n", Value()},
                       {"o", "0755"},
                       {"l", Value::List{"a", int64_t{1}}},
                       {"m", Value::Map{{"k", "v: x"}}},
                       {"ref", "${HOME}"},
                       {"multi", "a\nb"}};
  std::string text = ValueToYAML(v);
  platform::Result<Config> back = NewConfigWithYAML(text, "");
  ASSERT_TRUE(back.ok()) << text;
  // NoVarExp keeps "${HOME}" as plain text; with references resolved, the value could not equal
  // the original.
  EXPECT_EQ(*back->ToValue({NoVarExp()}), v) << text;
}

}  // namespace
}  // namespace torva::cfg
