/*
 * Checks that Matcher picks the expected kind for a pattern and that the kind answers as RE2 does.
 * Fixed tables cover the shapes and the awkward bytes, random patterns cover combinations of them,
 * and systematic edits of long texts cover the prefilter and the block-wise paths. Patterns whose
 * `.*` is trimmed can differ from RE2 on line feeds and malformed UTF-8, so one test pins that
 * difference and the comparisons avoid such inputs.
 */
#include "libtorva/common/match/matcher.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

namespace torva::common::match {
namespace {

// RE2's own answer for the pattern as written: the reference every matcher kind must agree with.
bool Reference(const std::string& pattern, const std::string& text) {
  RE2 re(pattern, RE2::Quiet);
  EXPECT_TRUE(re.ok()) << pattern << ": " << re.error();
  // PartialMatch searches anywhere in the text, which is the question Matcher::Match answers too.
  return RE2::PartialMatch(text, re);
}

Matcher MustCompile(const std::string& pattern) {
  auto m = Matcher::Compile(pattern);
  EXPECT_TRUE(m.ok()) << pattern << ": " << m.status().message();
  // After a failed compile the test goes on with a matcher that matches nothing, because value()
  // may only be taken from a good result.
  return m.ok() ? m.value() : Matcher();
}

TEST(MatcherTest, RecognisesShapes) {
  struct Case {
    std::string pattern;
    Kind kind;
    std::string description;
  };
  const std::vector<Case> cases = {
      {"error", Kind::kSubstring, "<substring 'error'>"},
      {".*error.*", Kind::kSubstring, "<substring 'error'>"},
      {"^.*error", Kind::kSubstring, "<substring 'error'>"},
      {"(error)", Kind::kSubstring, "<substring 'error'>"},
      {"^error", Kind::kPrefix, "<prefix string 'error'>"},
      {"^error$", Kind::kEquals, "<string 'error'>"},
      {"error|warn", Kind::kAltSubstring, "<alt substring 'error,warn'>"},
      {"^(error|warn)", Kind::kAltPrefix, "<alt prefix string 'error,warn'>"},
      {"^(error|warn)$", Kind::kOneOf, "<one of 'error,warn'>"},
      {"^(?:a|bc|d)$", Kind::kOneOf, "<one of 'a,bc,d'>"},
      {"^\\d{4}-\\d{2}-\\d{2}", Kind::kPrefixNumDate, "<prefix num date>"},
      {"^\\d\\d\\d\\d-", Kind::kPrefixNumDate, "<prefix num date>"},
      {"^\\[\\d{2}:\\d{2}\\]", Kind::kPrefixNumDate, "<prefix num date>"},
      {"^[0-9]{3}\\d", Kind::kPrefixNumDate, "<prefix num date>"},
      {"^$", Kind::kEmptyString, "<empty>"},
      {"^\\s*$", Kind::kEmptyWhiteString, "<empty whitespace>"},
      {".*", Kind::kMatchAny, "<any>"},
      {"^.*", Kind::kMatchAny, "<any>"},
      {"^.*$", Kind::kMatchAny, "<any>"},
      {".*$", Kind::kMatchAny, "<any>"},
      {"(?i)error", Kind::kRegexp, ""},
      {"^\\d-", Kind::kRegexp, ""},
      {"^\\d+-", Kind::kRegexp, ""},
      {"err(or)?", Kind::kRegexp, ""},
      {"\\berror\\b", Kind::kRegexp, ""},
      {"\\pL+", Kind::kRegexp, "\\pL+"},
  };
  for (const auto& c : cases) {
    Matcher m = MustCompile(c.pattern);
    EXPECT_EQ(m.kind(), c.kind) << c.pattern << " -> " << m.String();
    // An empty description leaves String() unchecked, as most regular-expression rows do; only
    // their kind matters here.
    if (!c.description.empty()) {
      EXPECT_EQ(m.String(), c.description) << c.pattern;
    }
  }
}

TEST(MatcherTest, DateShapeChecksEveryGroup) {
  Matcher m = MustCompile("^\\d{4}-\\d{2}-\\d{2}");
  struct Case {
    std::string text;
    bool match;
  };
  // The template is 10 bytes long. "2020-06-01 started" has 18 bytes and can take the 16-byte
  // compare, "2020-06-01" takes the byte loop, and "2020-06-0" fails on size alone. In
  // "202a-06-01" the 'a' is 0x61, whose high half is not 3, so the head test already refuses it.
  const std::vector<Case> cases = {
      {"2020-06-01 started", true}, {"2020-06-01", true},  {"2020-6-01 x", false},
      {"2020-06-0", false},         {"2020/06/01", false}, {"x2020-06-01", false},
      {"202a-06-01", false},        {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.Match(c.text), c.match) << c.text;
}

TEST(MatcherTest, InvalidPatternsFail) {
  for (std::string p : {"(", "a**", "[a", "x{2,1}", "\\8", "a{1001}", "(?P<n>"}) {
    auto m = Matcher::Compile(p);
    EXPECT_FALSE(m.ok()) << p;
  }
  // The same object is unpacked twice to show that a failure does not keep a later good pattern
  // from taking effect.
  Matcher m;
  EXPECT_FALSE(m.Unpack("(").ok());
  EXPECT_TRUE(m.Unpack("^ok").ok());
  EXPECT_EQ(m.kind(), Kind::kPrefix);
}

TEST(MatcherTest, CompileStringIsLiteral) {
  EXPECT_EQ(Matcher::CompileString("").kind(), Kind::kEmptyString);
  Matcher m = Matcher::CompileString("a.b");
  EXPECT_EQ(m.kind(), Kind::kSubstring);
  EXPECT_TRUE(m.Match("xa.by"));
  // As a pattern, `a.b` would match this text; as a literal, the dot is just a byte.
  EXPECT_FALSE(m.Match("axb"));
}

TEST(MatcherTest, TrimmedDotStarNoLongerBindsToFirstLine) {
  // RE2 itself would refuse: `^.*` keeps the search on the first line.
  EXPECT_TRUE(MustCompile("^.*error").Match("first\nsecond error"));
  EXPECT_FALSE(Reference("^.*error", "first\nsecond error"));
  EXPECT_TRUE(MustCompile("^.*$").Match("a\nb"));
  // The same holds for bytes that are not UTF-8, which `.` does not match.
  EXPECT_TRUE(MustCompile("^.*$").Match("\xff"));
  EXPECT_FALSE(Reference("^.*$", "\xff"));
}

bool ValidUtf8(const std::string& s) {
  // In RE2 `(?s).` takes any character, line feed included, but no malformed byte, so a full match
  // means the text decodes as UTF-8.
  RE2 any("(?s).*", RE2::Quiet);
  return RE2::FullMatch(s, any);
}

// Patterns x texts without line feeds: every kind must give RE2's answer for the pattern as written
// (for patterns with a trimmed `.*`, on valid UTF-8, where the trimming makes no difference).
TEST(MatcherTest, AgreesWithRegexpOnTable) {
  const std::vector<std::string> patterns = {
      "error",          ".*error.*",
      "^error",         "^error$",
      "error|warn",     "^(error|warn)",
      "^(error|warn)$", "^\\d{4}-\\d{2}",
      "^\\d\\d\\d\\d-", "^$",
      "^\\s*$",         ".*",
      "^.*$",           "(?i)error",
      "^\\d-",          "^[[:space:]]",
      "^\\[",           "\\\\$",
      "^\\d{2,4}x",     "a.c",
      "^ab*c",          "(a|b)(c|d)",
      "x{3}y",          "^(\\d\\d):\\d\\d",
      "[^a-z]",         "^\\S+\\s",
      "^(?:ab){2}",     "é|ü",
      "^\\x{e9}",       "^a$|^b$",
      "(?s).",          "\\d{2}\\d{2}\\d",
      "^.*x.*$",        "^\\d{2}-.*$",
      "^(a)(a)a",       "err.?or",
      "\\Berr",         "^[^\\d]",
      "(?U)a+?b",       "^\\d{2}\\.\\d",
  };
  // "\v" is here because RE2's `\s` leaves out the vertical tab, which the whitespace matcher must
  // do too. "\xff\xfe" and the cut-off sequence "\xe2\x82" are malformed UTF-8.
  const std::vector<std::string> texts = {
      "",         " ",      "\t \r\f", "\v",         "error",     "an error here",
      "ERROR",    "warn",   "errwarn", "2020-06-01", "2020-6-01", "12-3",
      "1-2",      "[x] y",  "trail\\", "ac",         "abbbc",     "abc",
      "bd",       "xxxy",   "12:34 x", "é",          "üx",        "\xff\xfe",
      "abab",     "a",      "b",       "12345",      "1234",      "aaa",
      "err or",   "errxor", "xerr",    "Ab",         "aab",       "12.3",
      "\xe2\x82", "12-",    "1234-",   "errror",
  };
  for (const auto& p : patterns) {
    Matcher m = MustCompile(p);
    for (const auto& t : texts) {
      // With `^.*$` the matcher accepts "\xff\xfe" while RE2 refuses it, so such pairs would fail
      // by design. The check goes by the pattern's text and skips every pattern that contains
      // `.*`.
      if (p.find(".*") != std::string::npos && !ValidUtf8(t)) continue;
      EXPECT_EQ(m.Match(t), Reference(p, t))
          << "pattern " << p << " (" << m.String() << ") text '" << t << "'";
    }
  }
}

// Random patterns from a small grammar over a small alphabet, against random texts.
TEST(MatcherTest, AgreesWithRegexpOnRandomPatterns) {
  // The fixed seed lets a failure be repeated with the same build.
  std::mt19937 rng(20240601);
  // Gives 0 to n - 1, so n must be positive.
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  const std::vector<std::string> atoms = {"a", "b", "ab", "\\d", "\\s",  "[ab]",
                                          "-", "1", ".",  "\\.", "[^a]", "x"};
  // Builds one to four items in a row. It is a std::function because it calls itself through the
  // captured name.
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    std::string out;
    int items = 1 + pick(4);
    for (int i = 0; i < items; ++i) {
      std::string atom;
      // At depth 0 the draw stops at 8, which leaves out the three group forms and ends the
      // recursion. Above that, half of the draws give a simple atom.
      int k = pick(depth > 0 ? 12 : 9);
      if (k < 6) {
        atom = atoms[pick(static_cast<int>(atoms.size()))];
      } else if (k == 6) {
        atom = "^";
      } else if (k == 7) {
        atom = "$";
      } else if (k == 8) {
        atom = ".*";
      } else if (k == 9) {
        atom = "(" + gen(depth - 1) + "|" + gen(depth - 1) + ")";
      } else if (k == 10) {
        atom = "(?:" + gen(depth - 1) + ")";
      } else {
        atom = "(" + gen(depth - 1) + ")";
      }
      // Three draws in eight add a repetition. It binds to the last element only, so `ab` with `*`
      // repeats just the b.
      switch (pick(8)) {
        case 0:
          atom += "{" + std::to_string(1 + pick(3)) + "}";
          break;
        case 1:
          atom += "*";
          break;
        case 2:
          atom += "?";
          break;
        default:
          break;
      }
      out += atom;
    }
    return out;
  };
  // There is no line feed and nothing outside ASCII, so a trimmed `.*` cannot change an answer
  // here.
  const std::string alphabet = "ab1-. x9";
  int fast = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string p = gen(2);
    // An extra `^` on about a third of the patterns favours the anchored shapes, which most of the
    // fast kinds need.
    if (pick(3) == 0) p = "^" + p;
    RE2 re(p, RE2::Quiet);
    // Some products are not valid, such as `.**` from the atom `.*` with a `*` added. They are
    // skipped and not counted as failures.
    if (!re.ok()) continue;
    Matcher m = MustCompile(p);
    if (m.kind() != Kind::kRegexp) ++fast;
    for (int t = 0; t < 20; ++t) {
      std::string text;
      // Lengths run from 0 to 9, so texts fall on both sides of the 8 bytes from which
      // Matcher::Match looks at the head.
      int len = pick(10);
      for (int i = 0; i < len; ++i) text += alphabet[pick(static_cast<int>(alphabet.size()))];
      ASSERT_EQ(m.Match(text), RE2::PartialMatch(text, re))
          << "pattern " << p << " (" << m.String() << ") text '" << text << "'";
    }
  }
  // The grammar must exercise the fast paths, not only the fallback.
  EXPECT_GT(fast, 100);
}

// Literals at every position of texts long enough for the block-wise search, with near misses.
TEST(MatcherTest, SubstringAtEveryPosition) {
  // "e-e" starts and ends with the same byte, and the last literal is 20 bytes long.
  for (std::string lit : {"ab", "error", "e-e", "0123456789abcdefghij"}) {
    Matcher m = Matcher::CompileString(lit);
    // Lengths up to 69 go past two 32-byte blocks, so the literal also lands across block borders
    // and in the tail.
    for (size_t len = 0; len < 70; ++len) {
      for (size_t at = 0; at + lit.size() <= len; ++at) {
        std::string text(len, lit[0]);  // first bytes everywhere: many false candidates
        text.replace(at, lit.size(), lit);
        EXPECT_TRUE(m.Match(text)) << lit << " in " << text;
        std::string miss = text;
        // Only the literal's last byte is damaged, so a search that checks just the start of a
        // candidate would wrongly report a match. The expected answer comes from
        // std::string::find.
        miss[at + lit.size() - 1] = '#';
        EXPECT_EQ(m.Match(miss), miss.find(lit) != std::string::npos) << lit << " in " << miss;
      }
    }
  }
}

// Long texts reach the checks on a text's first 8 and 16 bytes and the block-wise searches: each
// pattern meets texts that match and every one-byte change and truncation of them.
TEST(MatcherTest, AgreesWithRegexpOnLongTextsAndNearMisses) {
  // Sizes sit around the limits in the code. `^error: x` has 8 literal bytes, which the head test
  // can decide alone, and `^error: xy$` has 9, which it cannot. The alternation of 8 and 10 bytes
  // lets a 9-byte text through the size test, so the full compare must refuse it. The pattern with
  // the `T` needs 20 bytes, too many for the single 16-byte compare.
  const std::vector<std::string> patterns = {
      "error",
      "error|warn",
      "^error",
      "^error: x",
      "^error: xy$",
      "^2024-06-01 10:00",
      "^(ERROR|WARN)",
      "^2024-06-01 10:00:00 INFO$",
      "^abcdefgh$",
      "^(abcdefgh|abcdexyzij)$",
      "^\\d{4}-\\d{2}-\\d{2}",
      "^\\[\\d{2}:\\d{2}\\] s",
      "^x\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}",
      "^$",
      "^\\s*$",
      "connection pool",
  };
  const std::vector<std::string> seeds = {
      "2024-06-01 10:00:00 INFO",
      "2024-06-01 10:00:00 INFO [worker-3] request handled, error: path=/api/v1/items in 3ms",
      "ERROR 2024-06-01 [db] connection pool exhausted, waiting for a free connection (warn)",
      "WARN slow request",
      "[12:34] started the worker",
      "abcdefgh",
      "abcdefghij",
      "abcdexyzij",
      "error: x",
      "error: xy",
      "        \t\t   \r\n\f      ",
      "x2024-06-01T10:00:00 and more text after the time stamp",
  };
  for (const auto& p : patterns) {
    RE2 re(p, RE2::Quiet);
    ASSERT_TRUE(re.ok()) << p;
    Matcher m = MustCompile(p);
    // A pattern that fell back to RE2 would only compare RE2 with itself and prove nothing about
    // the fast kinds.
    ASSERT_NE(m.kind(), Kind::kRegexp) << p;
    auto check = [&](const std::string& t) {
      // A failed ASSERT in a lambda returns from the lambda only, so the loops below go on to the
      // next text.
      ASSERT_EQ(m.Match(t), RE2::PartialMatch(t, re))
          << "pattern " << p << " (" << m.String() << ") text '" << t << "'";
    };
    for (const auto& seed : seeds) {
      check(seed);
      // Covers every proper prefix, from the empty text to one byte short of the seed.
      for (size_t len = 0; len < seed.size(); ++len) check(seed.substr(0, len));
      for (size_t at = 0; at < seed.size(); ++at) {
        // '/' and ':' are the ASCII neighbours of '0' and '9'. ':' is 0x3A and passes the head
        // test for a digit, which looks only at the high half, so the full check has to catch it.
        // '\v' is not in `\s`, and '\xff' is negative where char is signed.
        for (char c : {'0', '9', '/', ':', 'x', ' ', '\v', '\xff'}) {
          std::string t = seed;
          t[at] = c;
          check(t);
        }
      }
    }
  }
}

TEST(MatcherTest, MatchesOverLists) {
  Matcher m = MustCompile("^err");
  using common::List;
  using common::Value;
  struct Case {
    Value value;
    bool any, all;
  };
  // The row with a number shows that a non-string element neither helps nor hurts. The bare string
  // "error" is not treated as a list of one, so it gives false for any and true for all.
  const std::vector<Case> cases = {
      {Value(List{}), false, true},
      {Value(List{Value("error"), Value("errno")}), true, true},
      {Value(List{Value("error"), Value("warn")}), true, false},
      {Value(List{Value("warn")}), false, false},
      {Value(List{Value(int64_t{1}), Value("error")}), true, true},
      {Value("error"), false, true},
      {Value(), false, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(m.MatchAnyString(cases[i].value), cases[i].any) << i;
    EXPECT_EQ(m.MatchAllStrings(cases[i].value), cases[i].all) << i;
  }
}

}  // namespace
}  // namespace torva::common::match
