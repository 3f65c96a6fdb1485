#include "libtorva/processors/dissect/dissector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace torva::processors::dissect {
namespace {

using Result = std::map<std::string, std::string>;

struct Case {
  std::string tokenizer;
  std::string text;
  Result want;        // when `error` is empty
  std::string error;  // the split's error text
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto d = Dissector::New(c.tokenizer);
    ASSERT_TRUE(d.ok()) << c.tokenizer << ": " << d.status().message();
    auto got = d->Dissect(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.tokenizer << " on [" << c.text << "]";
      EXPECT_EQ(got.status().message(), c.error) << c.tokenizer << " on [" << c.text << "]";
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.tokenizer << " on [" << c.text << "]: " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.tokenizer << " on [" << c.text << "]";
  }
}

TEST(DissectorTest, SplitsLeftToRight) {
  RunCases({
      {"%{a} %{b}", "x y z", {{"a", "x"}, {"b", "y z"}}, ""},
      {"%{a} %{b}", "x ", {{"a", "x"}, {"b", ""}}, ""},
      {"[%{ts}] %{msg}", "[t] m", {{"ts", "t"}, {"msg", "m"}}, ""},
      // Text after a trailing delimiter is ignored.
      {"%{a} %{b}.", "x y.rest", {{"a", "x"}, {"b", "y"}}, ""},
      // Zero-length delimiters are found at once.
      {"%{a}%{b}", "xy", {{"a", ""}, {"b", "xy"}}, ""},
      // Multi-byte delimiters and an empty value between two of them.
      {"%{a} - %{b} - %{c}", "1 -  - 3", {{"a", "1"}, {"b", ""}, {"c", "3"}}, ""},
      // A placeholder opened but never closed is literal text.
      {"%{a} %{b", "x y %{b", {{"a", "x y"}}, ""},
      {"%{a}:%{a}", "1:2", {{"a", "2"}}, ""},
      // A typical access-log line.
      {R"(%{client} - %{user} [%{ts}] "%{method} %{path} %{proto}" %{status} %{bytes})",
       R"(10.1.2.3 - alice [01/Jun/2020:08:05:09 +0000] "GET /a?b=c HTTP/1.1" 200 5123)",
       {{"client", "10.1.2.3"},
        {"user", "alice"},
        {"ts", "01/Jun/2020:08:05:09 +0000"},
        {"method", "GET"},
        {"path", "/a?b=c"},
        {"proto", "HTTP/1.1"},
        {"status", "200"},
        {"bytes", "5123"}},
       ""},
  });
}

TEST(DissectorTest, GreedyFieldsSkipRepeatedDelimiters) {
  RunCases({
      {"%{a->} %{b}", "x     y", {{"a", "x"}, {"b", "y"}}, ""},
      {"%{a} %{b}", "x     y", {{"a", "x"}, {"b", "    y"}}, ""},
      // Only the delimiter right after a greedy field repeats; the next one is plain again.
      {"%{a->} %{b} %{c}", "x   y  z", {{"a", "x"}, {"b", "y"}, {"c", " z"}}, ""},
      // Repetitions are looked for one byte further each time.
      {"%{a->}--%{b}", "x-----y", {{"a", "x"}, {"b", "y"}}, ""},
      {"%{a->}ab%{b}", "xababy", {{"a", "x"}, {"b", "aby"}}, ""},
      // %{->} skips padding without naming it.
      {"%{a}%{->} %{b}", "x   y", {{"a", ""}, {"b", "y"}}, ""},
      {"%{a} %{->} %{b}", "x pad    y", {{"a", "x"}, {"b", "y"}}, ""},
      // A zero-length delimiter has no repetitions.
      {"%{a->}%{b}", "xy", {{"a", ""}, {"b", "xy"}}, ""},
  });
}

TEST(DissectorTest, AppendIndirectAndSkips) {
  RunCases({
      {"%{+name} %{+name} %{age}", "john smith 42", {{"name", "john smith"}, {"age", "42"}}, ""},
      {"%{+name/2} %{+name/1} %{age}",
       "john smith 42",
       {{"name", "smith john"}, {"age", "42"}},
       ""},
      // The join text is the delimiter written before the appended part.
      {"%{+a}-%{+a}/%{+a}", "1-2/3", {{"a", "1-2/3"}}, ""},
      {"%{+a#1}%{+a}", "xy", {{"a", "x y"}}, ""},
      // Appending to a kept key of the same name.
      {"%{a} %{+a}", "1 2", {{"a", "1 2"}}, ""},
      {"%{*k} %{&k}", "color red", {{"color", "red"}}, ""},
      // Ordinals do not reorder indirect parts: this one comes before its reference is recorded.
      {"%{&k/2} %{*k/1}", "red color", {}, ""},
      {"%{a/2} %{+a/1}", "x y", {{"a", "x"}}, ""},
      {"%{?skip} %{a}", "x y", {{"a", "y"}}, ""},
      {"%{} %{a}", "x y", {{"a", "y"}}, ""},
      // A kept key that shares its name with a reference is dropped with it.
      {"%{?a} %{a}", "x y", {}, ""},
      {"%{*k} %{&k} %{b}", "k v w", {{"b", "w"}}, ""},
  });
}

TEST(DissectorTest, FixedLengthFields) {
  RunCases({
      {"%{a#2}%{b}", "12345", {{"a", "12"}, {"b", "345"}}, ""},
      {"%{a#1}%{b}", "xy", {{"a", "x"}, {"b", "y"}}, ""},
      // The delimiter after a fixed-length field is stepped over without being compared.
      {"%{a#2}-%{b}", "12x345", {{"a", "12"}, {"b", "345"}}, ""},
      {"%{a} %{b#3}", "x abc", {{"a", "x"}, {"b", "abc"}}, ""},
      {"%{a#9}",
       "12",
       {},
       "last fixed length key `field: a, ordinal: 0, greedy: false` (length: 9) does not fit "
       "into remaining: `12`, (offset: 0)"},
      {"%{a} %{b#2}",
       "x abc",
       {},
       "last fixed length key `field: b, ordinal: 0, greedy: false` (length: 2) does not fit "
       "into remaining: `abc`, (offset: 2)"},
      {"%{a#9} %{b}",
       "12 x",
       {},
       "field length is grater than string length: remaining: `12 x`, (offset: 0), field: field: "
       "a, ordinal: 0, greedy: false"},
  });
}

TEST(DissectorTest, ScanErrors) {
  RunCases({
      {"%{a} %{b}", "x", {}, "could not find delimiter: ` ` in remaining: `x`, (offset: 0)"},
      {"[%{ts}] %{msg}",
       "x [t] m",
       {},
       "could not find beginning delimiter: `[` in remaining: `x [t] m`, (offset: 0)"},
      {"%{a} %{b}-%{c}",
       "x y z",
       {},
       "could not find delimiter: `-` in remaining: `y z`, (offset: 2)"},
      {"%{a}", "", {}, "empty string provided"},
  });
}

TEST(DissectorTest, KeySuffixes) {
  struct KeyCase {
    std::string tokenizer;
    FieldKind kind;
    std::string key;
    int ordinal, length;
    bool greedy;
  };
  const KeyCase cases[] = {
      {"%{a}", FieldKind::kNormal, "a", 0, 0, false},
      {"%{a/12}", FieldKind::kNormal, "a", 12, 0, false},
      {"%{a/123}", FieldKind::kNormal, "a/123", 0, 0, false},
      {"%{a/1#2->}", FieldKind::kNormal, "a", 1, 2, true},
      {"%{a#12}", FieldKind::kNormal, "a", 0, 12, false},
      {"%{a#123}", FieldKind::kNormal, "a#123", 0, 0, false},
      {"%{a#x}", FieldKind::kNormal, "a#x", 0, 0, false},
      // Out of order: "#" before "/" leaves the "#" part in the key.
      {"%{a#3/12}", FieldKind::kNormal, "a#3", 12, 0, false},
      {"%{a->x}", FieldKind::kNormal, "a->x", 0, 0, false},
      {"%{+a/2->}", FieldKind::kAppend, "a", 2, 0, true},
      // Ordinal and greedy count for kept and appended parts only; length for all.
      {"%{?a/2#3->}", FieldKind::kNamedSkip, "a", 0, 3, false},
      {"%{*a/2}", FieldKind::kPointer, "a", 0, 0, false},
      {"%{}", FieldKind::kSkip, "", 0, 0, false},
      {"%{->}", FieldKind::kSkip, "", 0, 0, true},
  };
  for (const KeyCase& c : cases) {
    auto d = Dissector::New(c.tokenizer);
    ASSERT_TRUE(d.ok()) << c.tokenizer << ": " << d.status().message();
    ASSERT_EQ(d->fields().size(), 1u);
    const Field& f = d->fields()[0];
    EXPECT_EQ(f.kind, c.kind) << c.tokenizer;
    EXPECT_EQ(f.key, c.key) << c.tokenizer;
    EXPECT_EQ(f.ordinal, c.ordinal) << c.tokenizer;
    EXPECT_EQ(f.length, c.length) << c.tokenizer;
    EXPECT_EQ(f.greedy, c.greedy) << c.tokenizer;
  }
}

TEST(DissectorTest, TokenizerErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid dissect tokenizer"},
      {"no placeholders", "invalid dissect tokenizer"},
      {"%{a", "invalid dissect tokenizer"},
      {"%{&+a} %{b}", "mixed prefix `&+`"},
      {"%{+&a/1} %{b}", "mixed prefix `&+`"},
      {"%{&k} %{a}", "missing reference for key 'k'"},
      {"%{*j} %{&k}", "missing reference for key 'k'"},
      {"%{a\nb}", "invalid dissect tokenizer: line break in key `a\nb`"},
  };
  for (const auto& [tokenizer, error] : cases) {
    auto d = Dissector::New(tokenizer);
    ASSERT_FALSE(d.ok()) << tokenizer;
    EXPECT_EQ(d.status().message(), error) << tokenizer;
  }
  // A named skip is a reference too.
  EXPECT_TRUE(Dissector::New("%{?k} %{&k}").ok());
}

// Random tokenizers and values: each value is formatted with the tokenizer and dissected back.
// Set SKARVEL_TEST_SEED to replay a run.
class RoundTrip {
 public:
  explicit RoundTrip(uint32_t seed) : rng_(seed) {}

  // One tokenizer, the text it formats and the result it must give.
  struct Sample {
    std::string tokenizer, text;
    Result want;
  };

  Sample Make() {
    Sample s;
    const int n = Int(1, 7);
    const bool trailing = Int(0, 2) == 0;
    std::string pending_delim = Int(0, 2) == 0 ? Delimiter() : "";
    std::map<std::string, std::string> append_join;
    std::string pointer_value;
    bool pointer_used = false;
    bool after_greedy = false;
    for (int i = 0; i < n; ++i) {
      const bool last = i == n - 1;
      std::string delim_before = pending_delim;
      // The delimiter after this field; empty only where a fixed length or the end decides.
      std::string delim_after = last ? (trailing ? Delimiter() : "") : Delimiter();
      const int shape = Int(0, 9);
      const bool fixed = shape == 1;
      const bool greedy = shape == 2 && delim_after.size() == 1;
      std::string value = Value(last && !trailing, fixed);
      // Past a greedy field's repeated delimiter, the next part must not start with it.
      if (after_greedy) value = "g" + value;
      after_greedy = greedy;
      std::string key = "k" + std::to_string(i);
      std::string placeholder;
      if (fixed) {
        placeholder = key + "#" + std::to_string(value.size());
        s.want[key] = value;
      } else if (shape == 3) {
        placeholder = "?" + key;
      } else if (shape == 4) {
        placeholder = "";
      } else if (shape == 5) {
        // Appends to one shared key; the join is the delimiter written before the part.
        placeholder = "+app";
        auto it = s.want.find("app");
        if (it == s.want.end()) {
          s.want["app"] = value;
        } else {
          it->second += (delim_before.empty() ? " " : delim_before) + value;
        }
      } else if (shape == 6 && !pointer_used && !last) {
        pointer_used = true;
        pointer_value = "name" + std::to_string(i);
        value = pointer_value;
        placeholder = "*ptr";
      } else if (shape == 7 && pointer_used) {
        placeholder = "&ptr";
        s.want[pointer_value] = value;
        pointer_used = false;  // a later pointer may rename it again
      } else {
        placeholder = key + (greedy ? "->" : "");
        s.want[key] = value;
      }
      s.tokenizer += delim_before + "%{" + placeholder + "}";
      s.text += delim_before + value;
      if (greedy) {
        int repeats = Int(0, 3);
        s.text += std::string(static_cast<size_t>(repeats), delim_after[0]);
      }
      if (last) {
        s.tokenizer += delim_after;
        s.text += delim_after;
        if (trailing && Int(0, 1) == 0) s.text += "ignored tail";
      }
      pending_delim = last ? "" : delim_after;
    }
    return s;
  }

 private:
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // Delimiters come from punctuation, values from letters and digits, so a value never holds the
  // delimiter that ends it.
  std::string Delimiter() {
    static const std::string kPunct = " ,;:|-[]<>\"'=/\\\t";
    std::string d;
    int len = Int(1, 3);
    for (int i = 0; i < len; ++i) d += kPunct[Int(0, static_cast<int>(kPunct.size()) - 1)];
    return d;
  }
  std::string Value(bool takes_rest, bool fixed) {
    static const std::string kAlnum =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._";
    static const std::string kAny = kAlnum + " ,;:|-[]<>";
    const std::string& alphabet = takes_rest || fixed ? kAny : kAlnum;
    std::string v;
    int len = Int(fixed ? 1 : 0, 12);
    for (int i = 0; i < len; ++i) v += alphabet[Int(0, static_cast<int>(alphabet.size()) - 1)];
    return v;
  }

  std::mt19937 rng_;
};

TEST(DissectorTest, RoundTripOfRandomTokenizers) {
  const uint32_t seed = platform::testing::TestSeed();
  RoundTrip gen(seed);
  for (int i = 0; i < 3000; ++i) {
    RoundTrip::Sample s = gen.Make();
    if (s.text.empty()) continue;  // an empty text is refused before any matching
    auto d = Dissector::New(s.tokenizer);
    ASSERT_TRUE(d.ok()) << s.tokenizer << ": " << d.status().message() << " (seed " << seed << ")";
    auto got = d->Dissect(s.text);
    ASSERT_TRUE(got.ok()) << s.tokenizer << " on [" << s.text << "]: " << got.status().message()
                          << " (seed " << seed << ", sample " << i << ")";
    ASSERT_EQ(*got, s.want) << s.tokenizer << " on [" << s.text << "] (seed " << seed << ", sample "
                            << i << ")";
  }
}

}  // namespace
}  // namespace torva::processors::dissect
