/*
 * Checks the flag parser, the flag kinds and the argument normaliser against tables of inputs and
 * expected results. The parser tests build a Fixture, run Parse on its set and then read the
 * results from the value objects, which the fixture shares with the registered flags. The kind
 * tests call Set directly, without a parser. Error and help texts are compared in full, so a
 * change of wording in the library has to be made here too.
 */
#include "libtorva/cmd/flag.h"

#include <gtest/gtest.h>

#include "libtorva/cfg/config.h"
#include "libtorva/cmd/flag_kinds.h"
#include "libtorva/cmd/normalize.h"

namespace torva::cmd {
namespace {

using Args = std::vector<std::string>;

// A set with one flag of each kind the parser treats differently.
struct Fixture {
  // The fixture keeps its own shared pointers so that a test can read typed values after Parse
  // without looking flags up in the set.
  std::shared_ptr<StringsFlag> c = std::make_shared<StringsFlag>("kestrup.yml");
  std::shared_ptr<BoolValue> once = std::make_shared<BoolValue>();
  std::shared_ptr<BoolValue> v = std::make_shared<BoolValue>();
  std::shared_ptr<StringValue> name = std::make_shared<StringValue>();
  std::shared_ptr<EnvironmentFlag> env = std::make_shared<EnvironmentFlag>();
  FlagSet set{"test"};
  Fixture() {
    EXPECT_TRUE(set.Add(NewFlag("c", "config", c)).ok());
    EXPECT_TRUE(set.Add(NewFlag("once", "once", once)).ok());
    EXPECT_TRUE(set.Add(NewFlag("v", "verbose", v)).ok());
    EXPECT_TRUE(set.Add(NewFlag("name", "name", name)).ok());
    // Here the flag's name is "environment" and "env" is the usage text, so the command line has
    // to say --environment.
    EXPECT_TRUE(set.Add(NewFlag("environment", "env", env)).ok());
  }
};

TEST(FlagSetTest, ParsesTheAcceptedForms) {
  struct Case {
    Args args;
    std::string c;
    bool once;
    bool v;
    std::string name;
    Args rest;
  };
  // A switch takes a value just in the "=" form: "--once false" turns it on and leaves "false" as
  // a word. "-vc a" is a group in which v takes nothing and c takes the next argument. A text flag
  // takes the next argument even if it looks like a flag, so "--name --once" stores "--once". A
  // lone "-" is a word, and after "--" everything is.
  const Case cases[] = {
      {{}, "kestrup.yml", false, false, "", {}},
      {{"-c", "x.yml"}, "x.yml", false, false, "", {}},
      {{"--c", "x.yml"}, "x.yml", false, false, "", {}},
      {{"--c=x.yml"}, "x.yml", false, false, "", {}},
      {{"-c=x.yml"}, "x.yml", false, false, "", {}},
      {{"-cx.yml"}, "x.yml", false, false, "", {}},
      {{"--once"}, "kestrup.yml", true, false, "", {}},
      {{"--once=false"}, "kestrup.yml", false, false, "", {}},
      {{"--once", "false"}, "kestrup.yml", true, false, "", {"false"}},
      {{"-v"}, "kestrup.yml", false, true, "", {}},
      {{"-vc", "a"}, "a", false, true, "", {}},
      {{"--name", "--once"}, "kestrup.yml", false, false, "--once", {}},
      {{"--name="}, "kestrup.yml", false, false, "", {}},
      {{"run", "--once", "x", "-"}, "kestrup.yml", true, false, "", {"run", "x", "-"}},
      {{"--", "--once", "-c"}, "kestrup.yml", false, false, "", {"--once", "-c"}},
  };
  for (const auto& tc : cases) {
    // Each row needs a new fixture: `c` drops its default at the first Set, so with a shared one
    // "-vc a" would append to the "x.yml" of earlier rows.
    Fixture f;
    auto rest = f.set.Parse(tc.args, /*interspersed=*/true);
    // Has to be an ASSERT, since *rest below needs a successful result.
    ASSERT_TRUE(rest.ok()) << rest.status().message();
    EXPECT_EQ(f.c->String(), tc.c) << tc.args.size();
    EXPECT_EQ(f.once->value(), tc.once);
    EXPECT_EQ(f.v->value(), tc.v);
    EXPECT_EQ(f.name->value(), tc.name);
    EXPECT_EQ(*rest, tc.rest);
  }
}

// Parsing ends at "run", so the "-c x.yml" behind it is handed back untouched and `c` keeps its
// default.
TEST(FlagSetTest, NonInterspersedStopsAtFirstWord) {
  Fixture f;
  auto rest = f.set.Parse({"--once", "run", "-c", "x.yml"}, /*interspersed=*/false);
  ASSERT_TRUE(rest.ok());
  EXPECT_TRUE(f.once->value());
  EXPECT_EQ(f.c->String(), "kestrup.yml");
  EXPECT_EQ(*rest, (Args{"run", "-c", "x.yml"}));
}

TEST(FlagSetTest, ErrorTexts) {
  struct Case {
    Args args;
    std::string want;
  };
  // The "invalid argument" rows show two layers: the parser names the text and the flag, then
  // appends the message that the value's own Set returned. For an unknown "--bogus=1" the value is
  // left out of the message.
  const Case cases[] = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--bogus=1"}, "unknown flag: --bogus"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"--c"}, "flag needs an argument: --c"},
      {{"-c"}, "flag needs an argument: 'c' in -c"},
      {{"--once=maybe"},
       "invalid argument \"maybe\" for \"--once\" flag: parsing \"maybe\": invalid syntax"},
      {{"--environment", "service"},
       "invalid argument \"service\" for \"--environment\" flag: 'service' is not supported"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& tc : cases) {
    Fixture f;
    auto rest = f.set.Parse(tc.args, true);
    ASSERT_FALSE(rest.ok()) << tc.want;
    EXPECT_EQ(rest.status().message(), tc.want);
  }
}

// `changed` tells a flag given on the command line from one that still has its default. A second
// flag of the same name is refused with kExists.
TEST(FlagSetTest, SetMarksChangedAndDuplicateNamesAreRefused) {
  Fixture f;
  ASSERT_TRUE(f.set.Parse({"--once"}, true).ok());
  EXPECT_TRUE(f.set.Lookup("once")->changed);
  EXPECT_FALSE(f.set.Lookup("c")->changed);
  EXPECT_EQ(f.set.Add(NewFlag("once", "", std::make_shared<BoolValue>())).code(),
            platform::Code::kExists);
}

// Flags are listed by name in byte order, which puts "E" before "c", not in the order they were
// added. One-letter names fill both the short and the long column. Text defaults are quoted, a
// true switch is not, and a false switch shows no default.
TEST(FlagSetTest, FlagUsagesLayout) {
  FlagSet set;
  ASSERT_TRUE(set.Add(NewFlag("c", "Config file", std::make_shared<StringsFlag>("k.yml"))).ok());
  ASSERT_TRUE(set.Add(NewFlag("strict.perms", "Strict", std::make_shared<BoolValue>(true))).ok());
  ASSERT_TRUE(set.Add(NewFlag("once", "Once", std::make_shared<BoolValue>())).ok());
  ASSERT_TRUE(set.Add(NewFlag("E", "Overwrite", std::make_shared<SettingsFlag>())).ok());
  auto old = NewFlag("template", "Old", std::make_shared<BoolValue>());
  // A deprecated flag is missing from the usage text but still parses, leaving a notice behind.
  old->deprecated = "please use --x instead";
  ASSERT_TRUE(set.Add(old).ok());
  EXPECT_EQ(set.FlagUsages(),
            "  -E, --E setting=value   Overwrite\n"
            "  -c, --c string          Config file (default \"k.yml\")\n"
            "      --once              Once\n"
            "      --strict.perms      Strict (default true)\n");
  ASSERT_TRUE(set.Parse({"--template"}, true).ok());
  EXPECT_EQ(set.TakeNotices(), "Flag --template has been deprecated, please use --x instead\n");
  // Taking the notices empties them, so a second call returns nothing.
  EXPECT_EQ(set.TakeNotices(), "");
}

TEST(StringsFlagTest, FirstSetReplacesDefaultLaterOnesAppendWithoutDuplicates) {
  struct Case {
    std::string def;
    Args sets;
    std::vector<std::string> want;
    std::string text;
  };
  // The last row shows that commas inside one occurrence don't split it: "publish,harvester" stays
  // one entry. The joined text can't tell such a comma from a separator, so the list is compared
  // as well.
  const Case cases[] = {
      {"kestrup.yml", {}, {"kestrup.yml"}, "kestrup.yml"},
      {"kestrup.yml", {"a.yml", "b.yml"}, {"a.yml", "b.yml"}, "a.yml, b.yml"},
      {"kestrup.yml", {"a.yml", "a.yml"}, {"a.yml"}, "a.yml"},
      {"kestrup.yml", {"kestrup.yml", "a.yml"}, {"kestrup.yml", "a.yml"}, "kestrup.yml, a.yml"},
      {"", {}, {}, ""},
      {"",
       {"publish,harvester", "input"},
       {"publish,harvester", "input"},
       "publish,harvester, input"},
  };
  for (const auto& tc : cases) {
    StringsFlag f(tc.def);
    EXPECT_TRUE(f.IsDefault());
    for (const auto& s : tc.sets) ASSERT_TRUE(f.Set(s).ok());
    EXPECT_EQ(f.List(), tc.want) << tc.text;
    EXPECT_EQ(f.String(), tc.text);
    // The default mark survives just in the rows without a Set.
    EXPECT_EQ(f.IsDefault(), tc.sets.empty());
  }
}

TEST(StringsFlagTest, SetDefaultResetsTheListAndTheShownDefault) {
  auto value = std::make_shared<StringsFlag>("x.yml");
  auto flag = NewFlag("c", "", value);
  ASSERT_TRUE(value->Set("a.yml").ok());
  value->SetDefault("kestrup.yml", flag.get());
  EXPECT_EQ(value->List(), std::vector<std::string>{"kestrup.yml"});
  EXPECT_EQ(flag->default_text, "kestrup.yml");
  // SetDefault marked the list as default again, so this Set replaces "kestrup.yml" instead of
  // appending to it.
  ASSERT_TRUE(value->Set("b.yml").ok());
  EXPECT_EQ(value->List(), std::vector<std::string>{"b.yml"});
}

TEST(SettingsFlagTest, MergesSettingsIntoTheTree) {
  auto settings = std::make_shared<SettingsFlag>();
  FlagOverwrite data(settings, "path.data");
  // Covers one rule per setting: a list, blanks around key and value, a bare key that means true,
  // an empty value that is dropped, a repeated key whose last value wins, and a number.
  for (const char* s : {"output.http.hosts=[a, b]", "logging.level = debug ", "queue.mem",
                        "ignored=", "name=x", "name=y", "port=5044"}) {
    ASSERT_TRUE(settings->Set(s).ok()) << s;
  }
  // Written through the overwrite flag but read from the settings' tree below, which shows that
  // both use the same one. As a number, "0123" would lose its leading zero.
  ASSERT_TRUE(data.Set("0123").ok());
  EXPECT_EQ(data.String(), "0123");
  EXPECT_EQ(settings->String(), "");
  EXPECT_EQ(settings->Type(), "setting=value");
  const cfg::Config& c = settings->Config();
  EXPECT_EQ(c.CountField("output.http.hosts").value_or(0), 2);
  EXPECT_EQ(c.String("output.http.hosts", 1).value_or(""), "b");
  EXPECT_EQ(c.String("logging.level").value_or(""), "debug");
  EXPECT_TRUE(c.Bool("queue.mem").value_or(false));
  EXPECT_FALSE(c.Has("ignored"));
  EXPECT_EQ(c.String("name").value_or(""), "y");
  EXPECT_EQ(c.Int("port").value_or(0), 5044);
  // The path flags store text as it is: no number conversion.
  EXPECT_EQ(c.String("path.data").value_or(""), "0123");
  auto output = c.Child("output.http");
  ASSERT_TRUE(output.ok());
  EXPECT_EQ(output->Source(), "command line flag");
  EXPECT_TRUE(settings->MergeError().ok());

  // An empty key and an unclosed list both fail, and the failed list leaves no "a" in the tree.
  EXPECT_FALSE(settings->Set("=1").ok());
  EXPECT_FALSE(settings->Set("a=[1").ok());
  EXPECT_FALSE(c.Has("a"));
}

TEST(EnvironmentFlagTest, AcceptsKnownNamesWithoutRegardToCase) {
  struct Case {
    std::string in;
    bool ok;
    std::string text;
  };
  // In the two refused rows the text is "default" because a failed Set leaves the initial value in
  // place.
  const Case cases[] = {
      {"default", true, "default"},
      {"SYSTEMD", true, "systemd"},
      {"Container", true, "container"},
      {"macos_service", true, "macOS_service"},
      {"WINDOWS_SERVICE", true, "windows_service"},
      {"service", false, "default"},
      {"", false, "default"},
  };
  for (const auto& tc : cases) {
    EnvironmentFlag f;
    platform::Status st = f.Set(tc.in);
    EXPECT_EQ(st.ok(), tc.ok) << tc.in;
    if (!tc.ok) {
      EXPECT_EQ(st.message(), "'" + tc.in + "' is not supported");
    }
    EXPECT_EQ(f.String(), tc.text);
  }
  EnvironmentFlag bad;
  // The enumeration's underlying type is int, so the cast is well defined and yields a value that
  // matches no row of the name table.
  bad.set_value(static_cast<Environment>(42));
  EXPECT_EQ(bad.String(), "<invalid>");
}

// A single dash is doubled when more than one character follows it, which includes "-Ea=b" and
// "-10". One-letter options, a lone "-", options that already have two dashes, and plain words
// pass through unchanged.
TEST(NormalizeArgsTest, SingleDashLongOptionsGetASecondDash) {
  EXPECT_EQ(NormalizeArgs({"-once", "-path.home", "/x", "-e", "-c", "-E", "--once", "-", "run",
                           "-Ea=b", "-10"}),
            (Args{"--once", "--path.home", "/x", "-e", "-c", "-E", "--once", "-", "run", "--Ea=b",
                  "--10"}));
}

}  // namespace
}  // namespace torva::cmd
