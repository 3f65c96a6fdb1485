/*
 * Runs texts through ParseValue, then "key=value" arguments through a FlagValue whose values
 * follow the same grammar. The parser tests loop over tables of inputs with the expected value or
 * the exact error text. The flag tests look at the tree that Set builds and keep two failures
 * apart: a value that cannot be parsed is returned by Set itself, while a failed merge is kept in
 * error().
 */
#include <gtest/gtest.h>

#include "libtorva/cfg/config.h"
#include "libtorva/cfg/value_printer_test.h"

namespace torva::cfg {
namespace {

struct ParseCase {
  std::string text;
  Value want;
};

TEST(ParseValueTest, SettingGrammar) {
  // The expected numbers carry their type: integers without a sign come out as uint64_t, and "-12"
  // as int64_t.
  const ParseCase cases[] = {
      {"a,b", Value::List{"a", "b"}},
      {"'a,b'", Value("a,b")},
      {"\"a\\\"b\\n\"", Value("a\"b\n")},
      {"0x10", Value(uint64_t{16})},
      {"0o17", Value(uint64_t{15})},
      {"0b101", Value(uint64_t{5})},
      {"0755", Value(uint64_t{493})},
      {"-12", Value(int64_t{-12})},
      {"1.5", Value(1.5)},
      {"null", Value()},
      {"  text with blanks  ", Value("text with blanks")},
      {"T", Value(true)},
      {"on", Value(true)},
      {"OFF", Value(false)},
      {"On", Value("On")},  // only the listed spellings are booleans
      {"[1, x, [2]]", Value::List{uint64_t{1}, "x", Value::List{uint64_t{2}}}},
      {"[]", Value::List{}},
      {"{a: 1, 'b c': [x]}", Value::Map{{"a", uint64_t{1}}, {"b c", Value::List{"x"}}}},
      {"{}", Value()},
      {"http://host:9200/path", Value("http://host:9200/path")},
      {"18446744073709551615", Value(uint64_t{18446744073709551615ULL})},
  };
  for (const auto& c : cases) {
    platform::Result<Value> got = ParseValue(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.text << " gave " << got->ToJSON();
  }
}

TEST(ParseValueTest, Errors) {
  // Each message ends with the parsed text in single quotes, so an input that itself starts with a
  // quote shows two in a row.
  const std::pair<std::string, std::string> cases[] = {
      {"'abc", "missing ' to close string when parsing ''abc'"},
      {"\"abc", "missing \" to close string when parsing '\"abc'"},
      {"[1,2", "array closing ']' missing when parsing '[1,2'"},
      {"['a' b]", "array expected ',' or ']' when parsing '['a' b]'"},
      {"{a 1}", "expected ':' when parsing '{a 1}'"},
      {"{:1}", "expected key when parsing '{:1}'"},
      {"{a:'1' b}", "dictionary expected ',' or '}' when parsing '{a:'1' b}'"},
      {",a", "unexpected ',' when parsing ',a'"},
      {"'a' b", "unexpected 'b' when parsing ''a' b'"},
  };
  for (const auto& [text, want] : cases) {
    platform::Result<Value> got = ParseValue(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.status().message(), want);
  }
}

// Env leaves a braced text as one string, and None leaves commas and quotes alone as well. In the
// default mode these inputs would give a dictionary, a list and a bare q.
TEST(ParseValueTest, ModesLimitTheGrammar) {
  EXPECT_EQ(*ParseValue("{a:1}", ParseMode::Env()), Value("{a:1}"));
  EXPECT_EQ(*ParseValue("a,b", ParseMode::None()), Value("a,b"));
  EXPECT_EQ(*ParseValue("'q'", ParseMode::None()), Value("'q'"));
}

// The arguments share one tree: dotted keys meet under "out", and the second out.host replaces the
// first. "x=null" stores a null, while "ignored=" leaves no entry.
TEST(FlagValueTest, CollectsSettingsIntoOneTree) {
  FlagValue flag = NewFlagKeyValue(Config(), true);
  for (const char* arg : {"tags=a,b", "name='a,b'", "out.port=0x10", "x=null", "bare",
                          "ignored=", "out.host=h1", "out.host=h2"}) {
    ASSERT_TRUE(flag.Set(arg).ok()) << arg;
  }
  ASSERT_TRUE(flag.error().ok());
  const Config& c = flag.config();
  EXPECT_EQ(*c.CountField("tags"), 2);
  EXPECT_EQ(*c.String("tags", 1), "b");
  EXPECT_EQ(*c.String("name"), "a,b");
  EXPECT_EQ(*c.Int("out.port"), 16);
  EXPECT_EQ(*c.String("out.host"), "h2");
  EXPECT_TRUE(*c.Bool("bare"));
  EXPECT_FALSE(c.Has("ignored"));
  platform::Result<Value> x = c.Child("").value().ToValue();
  EXPECT_TRUE(x->as_map().at("x").is_null());
  platform::Result<std::optional<RawValue>> raw = c.Lookup("out.port");
  EXPECT_EQ((*raw)->Source(), "command line flag");
}

// The failure belongs to this one Set call: its status carries the parser's message, error() stays
// ok and no "a" is stored.
TEST(FlagValueTest, ParseErrorFailsTheArgument) {
  FlagValue flag = NewFlagKeyValue(Config(), true);
  platform::Status st = flag.Set("a=[1");
  EXPECT_EQ(st.message(), "array closing ']' missing when parsing '[1'");
  EXPECT_TRUE(flag.error().ok());
  EXPECT_FALSE(flag.config().Has("a"));
}

// With false as the second argument, a key without '=' is refused instead of being stored as true.
TEST(FlagValueTest, WithoutAutoBoolABareKeyIsAnError) {
  FlagValue flag = NewFlagKeyValue(Config(), false);
  EXPECT_FALSE(flag.Set("bare").ok());
  EXPECT_FALSE(flag.config().Has("bare"));
}

// The flag tree sets one field of element 0, and the merge has to join it with the base array by
// index: element 0 keeps its "type" and element 1 gains no "enabled".
TEST(FlagValueTest, IndexedSettingChangesOnlyThatElement) {
  Config base = *NewConfigFrom("kestrup.inputs: [{type: log, enabled: true}, {type: stdin}]");
  FlagValue flag = NewFlagKeyValue(Config(), true);
  ASSERT_TRUE(flag.Set("kestrup.inputs.0.enabled=false").ok());
  ASSERT_TRUE(base.Merge(flag.config()).ok());
  EXPECT_EQ(*base.CountField("kestrup.inputs"), 2);
  EXPECT_FALSE(*base.Bool("kestrup.inputs.0.enabled"));
  EXPECT_EQ(*base.String("kestrup.inputs.0.type"), "log");
  EXPECT_EQ(*base.String("kestrup.inputs.1.type"), "stdin");
  EXPECT_FALSE(base.Has("kestrup.inputs.1.enabled"));
}

TEST(FlagValueTest, FailedMergeIsKeptAndStopsLaterSettings) {
  // A dictionary setting cannot merge into a tree whose top is an array.
  Config target = *NewConfigFrom("[1, 2]");
  FlagValue flag = NewFlagKeyValue(target, true);
  // Set reports success although the merge failed, so the failure has to be read from error().
  ASSERT_TRUE(flag.Set("a=1").ok());
  EXPECT_EQ(flag.error().message(), "type mismatch accessing config (source:'command line flag')");
  // Accepted as well, yet "c" is not stored, because the first failure still stands.
  ASSERT_TRUE(flag.Set("c=1").ok());
  EXPECT_FALSE(flag.config().Has("c"));
}

}  // namespace
}  // namespace torva::cfg
