/*
 * Checks selectors from YAML text to the chosen destination. The helpers parse a config, take its
 * output.redis section and build a selector from it, which is then evaluated against events with a
 * fixed timestamp. The tables cover selection that depends on the event, selectors settled at
 * build time and build failures, with separate checks for lower-casing and for a mapping without a
 * default.
 */
#include "libtorva/outputs/outil/selector.h"

#include <gtest/gtest.h>

#include <vector>

namespace torva::outputs::outil {
namespace {

using common::MapStr;

// Both forms are read and a section that gives neither is an error, so tests that expect an empty
// selector pass settings of their own without fail_empty.
const Settings kKeys{
    .key = "key", .multi_key = "keys", .enable_single_only = true, .fail_empty = true};

// The timestamp is fixed in 2020 because date expansions read it: '%{+yyyy}' must give 2020 in the
// expected strings.
torva::Event EventWith(MapStr fields) {
  torva::Event e;
  e.timestamp = common::Time::FromCivil(2020, 6, 1, 8, 0, 0);
  e.fields = std::move(fields);
  return e;
}

// Returns the first error of parsing, section lookup or building. The section is reached by its
// path from the root, so the expected errors carry full paths such as output.redis.keys.0.key.
platform::Result<Selector> Build(const std::string& yaml, const Settings& settings = kKeys) {
  auto config = cfg::NewConfigFrom(yaml);
  if (!config.ok()) return config.status();
  auto section = config->Child("output.redis");
  if (!section.ok()) return section.status();
  return BuildSelectorFromConfig(*section, settings);
}

TEST(SelectorTest, SelectsPerEvent) {
  struct Pick {
    MapStr fields;
    std::string want;
  };
  struct Case {
    const char* yaml;
    std::vector<Pick> picks;
  };
  // Where a rule with default DA precedes a rule for b, an event with only b gives "da": the first
  // format fails on the missing a, and its lower-cased default, being non-empty, ends the search
  // before the second rule.
  const Case cases[] = {
      {"output.redis.key: '%{[fields.list]}'",
       {{MapStr{{"fields", MapStr{{"list", "Web"}}}}, "web"}, {MapStr{}, ""}}},
      {"output.redis.key: 'Logs-%{[app]:Default}-%{+yyyy}'",
       {{MapStr{{"app", "Shop"}}, "logs-shop-2020"}, {MapStr{}, "logs-default-2020"}}},
      // Rules of the list form come before the single form.
      {"output.redis: {keys: [{key: a, when.equals.level: error}], key: b}",
       {{MapStr{{"level", "error"}}, "a"}, {MapStr{{"level", "info"}}, "b"}, {MapStr{}, "b"}}},
      {"output.redis.keys: [{key: '%{[type]}', mappings: {Web: Frontend}, default: Other}]",
       {{MapStr{{"type", "web"}}, "frontend"},
        {MapStr{{"type", "db"}}, "other"},
        {MapStr{}, "other"}}},
      // A rule's default serves where its format fails or gives nothing; then the next rule.
      {"output.redis: {keys: [{key: '%{[a]}', default: DA}, {key: '%{[b]}'}], key: '%{[c]}'}",
       {{MapStr{{"a", "x"}}, "x"}, {MapStr{{"b", "y"}}, "da"}}},
      {"output.redis: {keys: [{key: '%{[a]}'}, {key: '%{[b]}'}], key: '%{[c]}'}",
       {{MapStr{{"b", "y"}, {"c", "z"}}, "y"}, {MapStr{{"c", "Z"}}, "z"}, {MapStr{}, ""}}},
      // Non-ASCII letters are lowered too.
      {"output.redis.key: '%{[t]}'", {{MapStr{{"t", "ÄRGER-Ω"}}, "ärger-ω"}}},
      // A mapping whose entry is empty falls back.
      {"output.redis.keys: [{key: '%{[t]}', mappings: {a: ''}, default: d}]",
       {{MapStr{{"t", "a"}}, "d"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto sel = Build(c.yaml);
    ASSERT_TRUE(sel.ok()) << sel.status().message();
    EXPECT_FALSE(sel->IsConst());
    for (const Pick& p : c.picks) {
      auto got = sel->Select(EventWith(p.fields));
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, p.want) << MapStr(p.fields).String();
    }
  }
}

TEST(SelectorTest, ConstantSelectorsAreSettledWhenBuilt) {
  struct Case {
    const char* yaml;
    const char* want;  // nullptr: the empty selector
  };
  // The backslash in the second case is doubled for C++ only; the format gets a single one, which
  // escapes the dash. Web is lower-cased before the lookup and so finds web, and the mapped Front
  // is lower-cased in turn. Db has no entry, so it gives its default or nothing.
  const Case cases[] = {
      {"output.redis.key: Logs", "logs"},
      {"output.redis.key: 'Logs\\-%'", "logs-%"},
      {"output.redis.keys: [{key: Web, mappings: {web: Front}, default: x}]", "front"},
      {"output.redis.keys: [{key: Db, mappings: {web: Front}, default: X}]", "x"},
      {"output.redis.keys: [{key: Db, mappings: {web: Front}}]", nullptr},
      {"output.redis.keys: [{key: '', default: Fallback}]", "fallback"},
      {"output.redis.key: ''", nullptr},
      // An empty rule does not hide the single form.
      {"output.redis: {keys: [{key: ''}], key: B}", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    // fail_empty stays off here, since the cases with no result must build as the empty selector
    // instead of failing.
    auto sel = Build(c.yaml, {.key = "key", .multi_key = "keys", .enable_single_only = true});
    ASSERT_TRUE(sel.ok()) << sel.status().message();
    EXPECT_TRUE(sel->IsConst());
    EXPECT_EQ(sel->IsEmpty(), c.want == nullptr);
    EXPECT_EQ(sel->ConstValue(), c.want == nullptr ? "" : c.want);
    auto got = sel->Select(EventWith({}));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want == nullptr ? "" : c.want);
  }
  // A condition makes even a constant depend on the event.
  auto cond = Build("output.redis.keys: [{key: A, when.has_fields: [x]}]");
  ASSERT_TRUE(cond.ok());
  EXPECT_FALSE(cond->IsConst());
  EXPECT_EQ(*cond->Select(EventWith({{"x", 1}})), "a");
  EXPECT_EQ(*cond->Select(EventWith({})), "");
}

TEST(SelectorTest, MappingWithoutDefaultOfAMissingFieldIsEmpty) {
  // The inner format falls back to "" rather than failing, so a missing field maps to nothing.
  auto sel = Build("output.redis.keys: [{key: '%{[t]}', mappings: {a: b}}]");
  ASSERT_TRUE(sel.ok());
  // The old text shows that SelectInto replaces the buffer instead of appending to it.
  std::string out = "old";
  EXPECT_TRUE(sel->SelectInto(EventWith({}), &out).ok());
  EXPECT_EQ(out, "");
  EXPECT_EQ(*sel->Select(EventWith({{"t", "A"}})), "b");
}

TEST(SelectorTest, BuildErrors) {
  struct Case {
    const char* yaml;
    Settings settings;
    const char* error;  // substring
  };
  // Here the single form is not read, so a section with only key counts as empty and the error
  // names keys alone.
  const Settings list_only{.key = "key", .multi_key = "keys", .fail_empty = true};
  const Case cases[] = {
      {"output.redis.keys: [{default: x}]", kKeys, "missing output.redis.keys.0.key"},
      {"output.redis.keys: [{key: a}, {key: b}, {mappings: {a: b}}]", kKeys,
       "missing output.redis.keys.2.key"},
      {"output.redis.keys: [{key: '%{[a'}]", kKeys,
       "missing closing '}' in output.redis.keys.0.key"},
      {"output.redis.key: '%{a}'", kKeys,
       "unsupported format expression \"a\" in output.redis.key"},
      {"output.redis.keys: [{key: a, when.nosuch: 1}]", kKeys, "missing or invalid condition"},
      {"output.redis.keys: [a]", kKeys, "required 'object'"},
      {"output.redis.other: 1", kKeys, "missing required 'key' or 'keys' in output.redis"},
      {"output.redis.key: x", list_only, "missing required 'keys' in output.redis"},
      {"output.redis.key: ''", kKeys, "missing required 'key' or 'keys' in output.redis"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto sel = Build(c.yaml, c.settings);
    ASSERT_FALSE(sel.ok());
    EXPECT_NE(sel.status().message().find(c.error), std::string::npos) << sel.status().message();
  }
  // Without fail_empty, nothing configured is the empty selector.
  auto none = Build("output.redis.other: 1", {.key = "key", .multi_key = "keys"});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->IsEmpty());
}

// The last sigma is expected as a plain σ, because simple case mapping looks at no neighbouring
// letters. The invalid input is split into two literals because a hex escape would take the
// following B as another digit.
TEST(SelectorTest, ToLower) {
  EXPECT_EQ(ToLower("MiXeD-123_ÀÉÎ-ΣΑΣ"), "mixed-123_àéî-σασ");
  // Invalid UTF-8 is kept byte for byte.
  EXPECT_EQ(ToLower("A\xff"
                    "B\xc3"),
            "a\xff"
            "b\xc3");
}

}  // namespace
}  // namespace torva::outputs::outil
