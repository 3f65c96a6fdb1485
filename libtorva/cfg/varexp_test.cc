/*
 * Checks "${...}" references through the public Config calls: the tests set environment variables
 * with EnvGuard, load YAML with MustLoad and read values back. Two tables pin results and exact
 * error messages; the other tests cover repeated reads, the order of resolvers and stacked
 * configs, and concurrent reads. Environment variables and the options given to SetConfigOpts
 * outlast a single call, so a test that changes them has to put them back.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "libtorva/cfg/config.h"
#include "libtorva/cfg/value_printer_test.h"

namespace torva::cfg {
namespace {

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  // A null value unsets the variable. The old value is copied first, because setenv may invalidate
  // the pointer that getenv returned.
  void Set(const std::string& name, const char* value) {
    const char* old = getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ~EnvGuard() {
    // Undone in reverse, so a variable set twice ends at its first state: SKV_LATE is saved as its
    // original and then as "one", and the original is restored last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

Config MustLoad(std::string_view text) {
  platform::Result<Config> c = NewConfigWithYAML(text, "refs.yml");
  EXPECT_TRUE(c.ok()) << c.status().message();
  // A failed load is already recorded above; the empty config lets the caller go on without
  // dereferencing a failed result.
  return c.ok() ? *c : Config::New();
}

struct RefCase {
  std::string doc;  // YAML with the value under key v
  // Equality covers the type too: an unsigned 10 does not equal a signed 10.
  Value want;
};

TEST(ReferenceTest, ResolvesAgainstTreeEnvironmentAndOperators) {
  EnvGuard env;
  env.Set("SKV_SET", "value");
  env.Set("SKV_EMPTY", "");
  env.Set("SKV_UNSET", nullptr);
  env.Set("SKV_LIST", "a,b");
  env.Set("SKV_NUM", "10");
  env.Set("SKV_OBJ", "{a: 1}");
  env.Set("SKV_REF", "${SKV_SET}");
  // Text from the environment goes through the value parser, so SKV_NUM is an unsigned 10, while
  // "c: 7" was typed by the YAML reader and stays signed. A default is parsed as well, which is
  // why "a,b" becomes a list.
  const RefCase cases[] = {
      {"v: ${SKV_SET}", Value("value")},
      {"v: ${SKV_LIST}", Value::List{"a", "b"}},
      {"v: ${SKV_NUM}", Value(uint64_t{10})},
      {"v: ${SKV_OBJ}", Value("{a: 1}")},      // the environment gives no objects
      {"v: ${SKV_REF}", Value("${SKV_SET}")},  // resolved text is never expanded again
      {"v: ${SKV_UNSET:/tmp}", Value("/tmp")},
      {"v: ${SKV_EMPTY:/tmp}", Value("/tmp")},
      {"v: ${SKV_SET:/tmp}", Value("value")},
      {"v: ${SKV_SET:+alt}", Value("alt")},
      {"v: x${SKV_UNSET:+alt}y", Value("xy")},
      {"v: ${SKV_UNSET:${SKV_SET}}", Value("value")},
      {"v: pre-${SKV_SET}-post", Value("pre-value-post")},
      {"v: ${SKV_UNSET:a,b}", Value::List{"a", "b"}},
      {"v: '$${SKV_SET} costs $$5 $}'", Value("${SKV_SET} costs $5 }")},
      {"v: ${other}\nother: {k: [1]}", Value::Map{{"k", Value::List{int64_t{1}}}}},
      {"v: ${a.b}\na.b: ${c}\nc: 7", Value(int64_t{7})},
      {"v: n${c}\nc: 7", Value("n7")},
      {"v: ${x${c}}\nc: 7\nx7: deep", Value("deep")},
  };
  for (const RefCase& c : cases) {
    Config cfg = MustLoad(c.doc);
    platform::Result<Value> got = cfg.ToValue();
    ASSERT_TRUE(got.ok()) << c.doc << ": " << got.status().message();
    EXPECT_EQ(got->as_map().at("v"), c.want) << c.doc;
  }
}

TEST(ReferenceTest, Errors) {
  EnvGuard env;
  env.Set("SKV_UNSET", nullptr);
  // These documents all load; the failure comes on reading v. In "${${SKV_UNSET:}}" the inner
  // default is empty, which leaves the outer name empty. In the quote case the splice gives 'x,
  // whose quote is not closed. The ":?" text comes back as it stands, with no path or source
  // added.
  const std::pair<std::string, std::string> cases[] = {
      {"v: ${SKV_UNSET}", "missing field accessing 'SKV_UNSET' (source:'refs.yml')"},
      {"v: ${SKV_UNSET:?set SKV_UNSET please}", "set SKV_UNSET please"},
      {"v: ${v}", "cyclic reference detected for key: 'v' accessing 'v' (source:'refs.yml')"},
      {"v: ${a}\na: ${v}",
       "cyclic reference detected for key: 'v' accessing 'v' (source:'refs.yml')"},
      {"v: ${abc", "unterminated brace accessing 'v' (source:'refs.yml')"},
      {"v: ${${SKV_UNSET:}}", "empty path after expansion accessing 'v' (source:'refs.yml')"},
      {"v: \"'${c}\"\nc: x",
       "missing ' to close string when parsing ''x' parsing splice accessing 'v' "
       "(source:'refs.yml')"},
      {"v: a${c}\nc: [1]", "type mismatch accessing 'c' (source:'refs.yml')"},
  };
  for (const auto& [doc, want] : cases) {
    platform::Result<std::string> got = MustLoad(doc).String("v");
    ASSERT_FALSE(got.ok()) << doc;
    EXPECT_EQ(got.status().message(), want) << doc;
  }
}

TEST(ReferenceTest, ReadsSeeLaterEnvironmentChanges) {
  EnvGuard env;
  env.Set("SKV_LATE", "one");
  Config c = MustLoad("v: ${SKV_LATE}");
  EXPECT_EQ(*c.String("v"), "one");
  // The same Config is read again without reloading, so a cached result would still give "one".
  env.Set("SKV_LATE", "two");
  EXPECT_EQ(*c.String("v"), "two");
}

TEST(ReferenceTest, ResolverOrderEnvironmentStackAndNoop) {
  EnvGuard env;
  env.Set("SKV_BOTH", "from-env");
  Resolver keystore = [](std::string_view name) -> platform::Result<std::optional<Resolved>> {
    if (name == "SKV_BOTH" || name == "SKV_SECRET") {
      return std::optional<Resolved>(Resolved{"from-keystore", ParseMode::All()});
    }
    if (name == "SKV_BROKEN") return platform::Status::Error("keystore is locked");
    return std::optional<Resolved>();
  };
  // The program's order: keystore first in the list, environment last (asked first).
  std::vector<Option> opts = {PathSep("."), Resolve(keystore), ResolveEnv(), VarExp()};
  Config c = MustLoad("a: ${SKV_BOTH}\nb: ${SKV_SECRET}\nc: ${SKV_BROKEN}\nd: ${shared.x}");
  // The whole tree is read here, so the resolver error for c fails the entire call.
  platform::Result<Value> v = c.ToValue({Resolve(keystore), ResolveEnv()});
  EXPECT_FALSE(v.ok());
  EXPECT_EQ(v.status().message(), "keystore is locked");

  SetConfigOpts(opts);
  // Both resolvers know SKV_BOTH, and the last in the list is asked first. The environment has no
  // SKV_SECRET, so b falls through to the keystore.
  EXPECT_EQ(*c.String("a"), "from-env");
  EXPECT_EQ(*c.String("b"), "from-keystore");
  EXPECT_EQ(c.String("c").status().message(), "keystore is locked");
  Config shared = MustLoad("shared: {x: stacked}");
  // The tree of c has no "shared", so the name is found in the stacked config, which is searched
  // before the resolvers.
  platform::Result<std::optional<RawValue>> d = c.Lookup("d", {Env(shared)});
  ASSERT_TRUE(d.ok() && d->has_value()) << d.status().message();
  EXPECT_EQ((*d)->Scalar(), Value("stacked"));

  SetConfigOpts({PathSep("."), ResolveNOOP()});
  EXPECT_EQ(*c.String("a"), "${SKV_BOTH}");
  // Even with expansion on, the no-op resolver gives the reference back as text, and resolved text
  // is not expanded again.
  SetConfigOpts({PathSep("."), ResolveNOOP(), VarExp()});
  EXPECT_EQ(*c.String("d"), "${shared.x}");
  // The options reach configs loaded earlier, as c shows, so environment lookup is turned back on
  // for the tests that follow.
  SetConfigOpts({PathSep("."), ResolveEnv(), VarExp()});
}

// Four threads read one Config without a lock, which works because each lookup keeps its cycle
// stack in its own State. Reading a goes through b to the environment and e, giving "x-5"; d leads
// to the list c with two items.
TEST(ReferenceTest, ConcurrentReadsResolveIndependently) {
  EnvGuard env;
  env.Set("SKV_CONC", "x");
  Config c = MustLoad("a: ${b}\nb: ${SKV_CONC}-${e}\nc: [1, 2]\nd: ${c}\ne: 5");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        platform::Result<std::string> s = c.String("a");
        platform::Result<int> n = c.CountField("d");
        if (!s.ok() || *s != "x-5" || !n.ok() || *n != 2) failures.fetch_add(1);
      }
    });
  }
  // Joined before env goes out of scope, since its destructor changes the environment that the
  // threads read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace torva::cfg
