/*
 * Compiles templates and renders them against one sample event, mostly from tables that pair a
 * template with the text or error it must give. The two stages are kept apart: syntax errors have
 * to surface in Compile, while missing or textless fields compile and fail only in Eval or Run.
 * Messages are compared whole, except in the configuration test, so a reworded error breaks its
 * row.
 */
#include "libtorva/common/fmtstr/fmtstr.h"

#include <gtest/gtest.h>

#include <limits>

namespace torva::common::fmtstr {
namespace {

// Holds at least one value of each kind that AppendValueText tells apart, and doubles on both
// sides of its exponent limits: 0.0001 has exponent -4 and prints plainly, 0.00001 has -5 and
// prints as 1e-05; 123456.0 has 5, 1.5e6 has 6.
torva::Event SampleEvent() {
  torva::Event e;
  e.timestamp = Time::FromCivil(2020, 6, 1, 8, 5, 9, 120'000'000);
  e.fields = MapStr{
      {"agent", MapStr{{"name", "kestrup-1"}}},
      {"a", "alpha"},
      {"empty", ""},
      {"num", 42},
      {"neg", -7},
      {"u", std::numeric_limits<uint64_t>::max()},
      {"f", 1.5},
      {"big", 1.5e6},
      {"mid", 123456.0},
      {"small", 0.0001},
      {"tiny", 0.00001},
      {"t", true},
      {"m", MapStr{{"x", 1}, {"y", "<"}}},
      {"list", List{Value(1), Value(2)}},
      {"null", nullptr},
      {"flt", Float{1.5}},
      {"when", Time::FromCivil(2021, 2, 3, 4, 5, 6, 789'000'000)},
  };
  e.meta = MapStr{{"index", "meta-idx"}};
  return e;
}

TEST(EventFormatStringTest, RendersTemplates) {
  struct Case {
    const char* expression;
    const char* want;
  };
  // C++ escaping comes first: the second row is the template a\%{b}, whose backslash makes the
  // percent sign literal, so no expansion opens and b is not looked up.
  const Case cases[] = {
      // Constant texts: backslashes resolved, a "%" without "{" is literal.
      {"plain text", "plain text"},
      {"a\\%{b}", "a%{b}"},
      {"100% sure, 50%", "100% sure, 50%"},
      {"back\\\\slash", "back\\slash"},
      {"", ""},
      // Fields and the timestamp.
      {"%{[agent.name]}-%{+yyyy.MM.dd}", "kestrup-1-2020.06.01"},
      {"%{[agent][name]}", "kestrup-1"},
      {"%{[a] }x", "alphax"},
      {"%{+HH\\:mm}", "08:05"},
      // Defaults: a missing field and an empty text both take them.
      {"%{[missing]:none}", "none"},
      {"%{[empty]:none}", "none"},
      {"%{[a]:none}", "alpha"},
      {"%{[missing]:}|", "|"},
      {"%{[list]:no text}", "no text"},
      {"%{[a]:x}-%{[a]}", "alpha-alpha"},
      // Field texts by type.
      {"%{[num]} %{[neg]} %{[u]} %{[t]}", "42 -7 18446744073709551615 true"},
      {"%{[f]} %{[big]} %{[mid]} %{[small]} %{[tiny]}", "1.5 1.5e+06 123456 0.0001 1e-05"},
      {"%{[m]}", R"({"x":1,"y":"\u003c"})"},
      {"%{[when]}", "2021-02-03T04:05:06.789Z"},
      {"%{[@timestamp]}", "2020-06-01T08:05:09.120Z"},
      {"%{[@metadata.index]}/%{[@metadata][index]}", "meta-idx/meta-idx"},
      {"%{[@metadata]}", R"({"index":"meta-idx"})"},
  };
  const torva::Event e = SampleEvent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    auto f = EventFormatString::Compile(c.expression);
    ASSERT_TRUE(f.ok()) << f.status().message();
    auto got = f->Run(e);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(EventFormatStringTest, CompileErrors) {
  struct Case {
    const char* expression;
    const char* error;
  };
  // An operator is read as a run, so :? is named whole, while a doubled colon has an error of its
  // own. An escaped colon is no operator: it counts as text behind the selector and is refused
  // like the plain b of the row before it.
  const Case cases[] = {
      {"%{}", "empty format expansion"},
      {"%{[a]", "missing closing '}'"},
      {"x%{", "missing closing '}'"},
      {"%{[a]%{[b]}}", "format string variables can not be nested"},
      {"%{:x}", "unexpected formatter operator"},
      {"%{[a]::x}", "Consecutive operator tokens ':'"},
      {"%{[a]:x:y}", "Too many format modifiers given"},
      {"%{[a]:?x}", "unsupported format operator: :?"},
      {"%{[a]:=x}", "unsupported format operator: :="},
      {"%{a}", "unsupported format expression \"a\""},
      {"%{ [a]}", "unsupported format expression \" [a]\""},
      {"%{[a]b}", "expected field extractor start with '['"},
      {"%{[a]\\:b}", "expected field extractor start with '['"},
      {"%{[a}", "missing closing ']'"},
      {"%{[]}", "empty fields selector '[]'"},
      {"%{[a][]}", "empty fields selector '[]'"},
      {"%{+yyyy-Q}", "unsupport format 'Q' in timestamp expression"},
      {"%{+'abc}", "missing closing ' in timestamp expression"},
      // The colon would otherwise cut the pattern short silently.
      {"%{+HH:mm}", "unsupported format operator: :"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    auto f = EventFormatString::Compile(c.expression);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.status().message(), c.error);
  }
}

TEST(EventFormatStringTest, RequiredFieldsFailTheRenderingAndLeaveTheBufferAlone) {
  struct Case {
    const char* expression;
    const char* error;
  };
  // In the second row one use without a default makes the field required, whatever the other use
  // says. In the third, "alpha-" comes before the failing list, so partial output would show in
  // the buffer. In the last, a holds a string, so stepping into b fails with the lookup's own
  // error.
  const Case cases[] = {
      {"x-%{[missing]}", "key not found"},
      {"%{[missing]:x}%{[missing]}", "key not found"},
      {"%{[a]}-%{[list]}", "can not convert key 'list' value to string: can not convert to string"},
      {"%{[null]}", "can not convert key 'null' value to string: can not convert to string"},
      {"%{[flt]}", "can not convert key 'flt' value to string: can not convert to string"},
      {"%{[a.b]}", "expected map but type is string"},
  };
  const torva::Event e = SampleEvent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    auto f = EventFormatString::Compile(c.expression);
    ASSERT_TRUE(f.ok()) << f.status().message();
    // Starts non-empty so that a failed Eval that clears the buffer is caught as well as one that
    // leaves partial text.
    std::string out = "kept";
    platform::Status st = f->Eval(e, &out);
    EXPECT_EQ(st.message(), c.error);
    EXPECT_EQ(out, "kept");
  }
}

TEST(EventFormatStringTest, DescribesItself) {
  auto f = EventFormatString::Compile("%{[b]:x}-%{[a]}-%{[b]}-%{[c]:y}-%{[a]}-%{+yyyy}");
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE(f->IsConst());
  EXPECT_FALSE(f->ConstValue().has_value());
  EXPECT_FALSE(f->IsEmpty());
  EXPECT_TRUE(f->HasTimestamp());
  // b comes first because order follows first appearance, though only its later use makes it
  // required. c is used with a default alone, so it is absent here but counts among the three
  // distinct paths.
  EXPECT_EQ(f->Fields(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(f->NumFields(), 3u);

  auto c = EventFormatString::Compile("Logs\\-%-x");
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->IsConst());
  // ConstValue has the backslash resolved, while expression keeps it; the percent sign stays since
  // no brace follows it.
  EXPECT_EQ(c->ConstValue(), "Logs-%-x");
  EXPECT_EQ(c->NumFields(), 0u);
  EXPECT_EQ(c->expression(), "Logs\\-%-x");

  // Only the timestamp: not constant, though no field is named.
  auto t = EventFormatString::Compile("logs-%{+yyyy}");
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->IsConst());
  EXPECT_EQ(t->NumFields(), 0u);

  EventFormatString empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(empty.ConstValue(), "");
}

TEST(EventFormatStringTest, RendersBareFieldMaps) {
  // A bare map brings no metadata, so the @metadata path is null and prints its default; without
  // that default the rendering would fail.
  auto f = EventFormatString::Compile("%{[a]}-%{+yyyy.MM}-%{[@metadata.x]:none}");
  ASSERT_TRUE(f.ok());
  std::string out;
  ASSERT_TRUE(f->Eval(MapStr{{"a", "b"}}, Time::FromCivil(2020, 6, 1, 0, 0, 0), &out).ok());
  EXPECT_EQ(out, "b-2020.06-none");

  auto ts = TimestampFormatString::Compile("%{[index]}-%{+yyyy.MM.dd}", MapStr{{"index", "idx"}});
  ASSERT_TRUE(ts.ok());
  EXPECT_EQ(ts->String(), "%{[index]}-%{+yyyy.MM.dd}");
  auto got = ts->Run(Time::FromCivil(2021, 12, 24, 23, 0, 0));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "idx-2021.12.24");
}

// Binds the format key to a template member, so that unpacking a configuration goes through the
// template's own Unpack hook.
struct Holder {
  EventFormatString format;
  static void Describe(cfg::Record<Holder>& r) { r.Field("format", &Holder::format); }
};

TEST(EventFormatStringTest, UnpacksFromConfiguration) {
  struct Case {
    const char* yaml;
    const char* want;   // rendering, when it compiles
    const char* error;  // else the error
  };
  // Unquoted scalars are turned into text before compiling, so 42 becomes a constant template.
  // '%{[a' lacks both closers, and the brace is the one reported.
  const Case cases[] = {
      {"format: '%{[a]}-x'", "alpha-x", nullptr},
      {"format: 42", "42", nullptr},
      {"format: 1.5", "1.5", nullptr},
      {"format: true", "true", nullptr},
      {"format: '%{[a'", nullptr, "missing closing '}' accessing 'format'"},
      {"format: [a, b]", nullptr, "can not convert to string accessing 'format'"},
      {"format: {a: b}", nullptr, "can not convert to string accessing 'format'"},
  };
  const torva::Event e = SampleEvent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto config = cfg::NewConfigFrom(c.yaml);
    ASSERT_TRUE(config.ok());
    Holder h;
    platform::Status st = config->Unpack(&h);
    if (c.error != nullptr) {
      EXPECT_NE(st.message().find(c.error), std::string::npos) << st.message();
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.message();
    auto got = h.format.Run(e);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace torva::common::fmtstr
