/*
 * Pins down the exact text the JSON encoder writes and the values the decoder builds, mostly by
 * running tables of inputs against expected results. Many inputs sit where the code switches
 * between a quick path and an exact one: scan widths, near-ties in rounding, integers beyond 64
 * bits. Encoder tests come first, then decoder tests, and the last test passes text through both.
 * Decoder tables share one JsonDecoder across their cases, so a case also shows that the previous
 * document left nothing behind. Output strings are fresh or cleared before a whole-text
 * comparison, because the encoder appends.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "libtorva/common/json_decoder.h"
#include "libtorva/common/json_encoder.h"

namespace torva::common {
namespace {

// Uses the default options, so the text is compact with HTML characters escaped. The check is not
// fatal: after a failure the partial text is still returned, and the caller's comparison reports
// it too.
std::string Encode(const Value& v) {
  std::string out;
  platform::Status st = AppendJson(&out, v);
  EXPECT_TRUE(st.ok()) << st.message();
  return out;
}

TEST(JsonEncoder, ScalarForms) {
  struct Case {
    Value in;
    std::string want;
  };
  // Doubles switch to exponent form below 1e-6 and from 1e21, so both limits appear. 1.5e-7 first
  // formats as "1.5e-07" and then loses the padding zero. Float{2.0000005} scales to about
  // 2000000.5, too near a tie for the integer shortcut, so exact formatting rounds it. The time is
  // 08:05:09 at one hour behind UTC, hence 09:05:09Z, and its 120'999'999 nanoseconds are cut to
  // .120, not rounded to .121.
  const Case cases[] = {
      {Value(), "null"},
      {true, "true"},
      {false, "false"},
      {int64_t{-42}, "-42"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {1.5, "1.5"},
      {2.0, "2"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e-7, "1.5e-7"},
      {1e-6, "0.000001"},
      {1.2345e-10, "1.2345e-10"},
      {123456789.125, "123456789.125"},
      {Float{1.5}, "1.500000"},
      {Float{2}, "2.000000"},
      {Float{-0.0000004}, "-0.000000"},
      {Float{1e-7}, "0.000000"},
      {Float{2.0000005}, "2.000001"},
      {Time::FromCivil(2020, 6, 1, 8, 5, 9, 120'999'999, -3600), "\"2020-06-01T09:05:09.120Z\""},
      {List{}, "[]"},
      {MapStr{}, "{}"},
      {List{1, "a", List{}, MapStr{}}, R"([1,"a",[],{}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.in), c.want);
  }
}

TEST(JsonEncoder, StringEscapes) {
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"plain", "hello", R"("hello")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"html", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line controls", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"other controls", std::string("\x00\x01\x08\x0c\x1f", 5),
       R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"del kept", "\x7f", "\"\x7f\""},
      {"utf8 kept", "h\xC3\xA9llo \xE6\x97\xA5 \xF0\x9F\x98\x80",
       "\"h\xC3\xA9llo \xE6\x97\xA5 \xF0\x9F\x98\x80\""},
      {"line separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"stray continuation", "a\x80z", R"("a\ufffdz")"},
      {"truncated sequence", "a\xE6\x97", R"("a\ufffd\ufffd")"},
      {"overlong", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"invalid then valid", "\xFF\xC3\xA9", "\"\\ufffd\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(&out, c.in);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

// Plain text is scanned many bytes at a time: every kind of byte, at every position of texts long
// enough for each scanning width, must come out as it would alone.
TEST(JsonEncoder, StringEscapesAtEveryPosition) {
  struct Piece {
    std::string in, want;
  };
  const Piece pieces[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"<", R"(\u003c)"},
      {">", R"(\u003e)"},
      {"&", R"(\u0026)"},
      {"\n", R"(\n)"},
      {"\x01", R"(\u0001)"},
      {"\x1f", R"(\u001f)"},
      {std::string(1, '\0'), R"(\u0000)"},
      {"\x80", R"(\ufffd)"},
      {"\xff", R"(\ufffd)"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x80\xA8", R"(\u2028)"},
      // Neighbours of the escaped bytes stay as they are.
      {" ", " "},
      {"!", "!"},
      {"#", "#"},
      {"%", "%"},
      {"'", "'"},
      {";", ";"},
      {"=", "="},
      {"?", "?"},
      {"[", "["},
      {"]", "]"},
      {"\x7f", "\x7f"},
      // A byte to escape followed by one that looks like it to a word-wide scan.
      {"\x01 ", R"(\u0001 )"},
      {"\x1f!", R"(\u001f!)"},
  };
  // In the piece "\x01 " the word-wide subtraction of 0x20 borrows from the next byte, so the
  // space is flagged as well. Once the control byte is escaped and scanning resumes at the space,
  // that false flag must not cause a second escape.
  for (const Piece& piece : pieces) {
    // The lengths reach each branch of SkipPlain. With SSE2, a one-byte piece after 17 bytes and
    // before 7 gives 25 bytes: one 16-byte block is plain, then the word at 16 to 23 flags byte
    // 17. Scanning resumes at 18, where no full word is left, so bytes 17 to 24 are read again and
    // the flag of byte 17 is masked off.
    for (size_t before = 0; before <= 40; ++before) {
      for (size_t after : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{15}, size_t{33}}) {
        const std::string head(before, 'a');
        const std::string tail(after, 'z');
        std::string out;
        AppendJsonString(&out, head + piece.in + tail);
        EXPECT_EQ(out, "\"" + head + piece.want + tail + "\"")
            << "piece " << testing::PrintToString(piece.in) << " after " << before << " bytes";
      }
    }
  }
  // Long plain text, and a long text of nothing but bytes to escape.
  const std::string plain(1000, 'x');
  // A text with nothing to escape takes the single-append path, which must leave both quotes in
  // place around the copied bytes.
  std::string out;
  AppendJsonString(&out, plain);
  EXPECT_EQ(out, "\"" + plain + "\"");
  out.clear();
  // With no plain byte between escapes, the pending run is empty at each step, so nothing may be
  // copied between two escapes.
  AppendJsonString(&out, std::string(40, '<'));
  std::string want = "\"";
  for (int k = 0; k < 40; ++k) want += R"(\u003c)";
  EXPECT_EQ(out, want + "\"");
}

// With escape_html off, <, > and & stay as they are everywhere (keys, values, raw maps), while
// every other escape stays.
TEST(JsonEncoder, HtmlEscapingCanBeTurnedOff) {
  const JsonOptions plain{.escape_html = false};
  // The different head lengths move the first HTML character through the short, 8-byte and 16-byte
  // scans. The scan still stops at these characters with escaping off; they then simply stay in
  // the pending run.
  for (size_t before : {size_t{0}, size_t{3}, size_t{9}, size_t{17}, size_t{40}}) {
    const std::string head(before, 'a');
    std::string out;
    AppendJsonString(&out, head + "<a href=\"x\">&amp;\n</a>", false);
    EXPECT_EQ(out, "\"" + head + R"(<a href=\"x\">&amp;\n</a>")") << before;
  }
  // Covers keys, values and list items, and the control character shows that turning HTML escaping
  // off leaves the other escapes on.
  MapStr m{{"k<&>", "v<&>"}, {"l", List{Value("<"), Value("\x01&")}}};
  std::string out;
  ASSERT_TRUE(AppendJson(&out, m, plain).ok());
  EXPECT_EQ(out, R"({"k<&>":"v<&>","l":["<","\u0001&"]})");

  JsonDecoder decoder;
  // A lazy object needs at least two members, so this text has two, deliberately out of key order.
  auto raw = decoder.Decode(R"({"b":"<i>","a":"x&y"})", {.lazy_objects = true});
  ASSERT_TRUE(raw.ok());
  // Without this check the test could pass through the ordinary map path and never reach
  // RawWriter, which sorts and escapes straight from the text.
  ASSERT_TRUE(raw->is_raw());
  out.clear();
  ASSERT_TRUE(AppendJson(&out, *raw, plain).ok());
  EXPECT_EQ(out, R"({"a":"x&y","b":"<i>"})");
  out.clear();
  ASSERT_TRUE(AppendJson(&out, *raw).ok());
  EXPECT_EQ(out, R"({"a":"x\u0026y","b":"\u003ci\u003e"})");
}

// Members in the caller's order, then a map's in key order; the indented form as AppendJson's.
TEST(JsonEncoder, ObjectWriterKeepsTheCallersOrder) {
  // The keys are given out of order at both levels; the expected texts list them sorted, since
  // Members follows the map's order and not the initializer's.
  const MapStr fields{{"b", 1}, {"a", MapStr{{"x", List{Value(1), Value(2)}}, {"e", MapStr()}}}};
  struct Case {
    JsonOptions options;
    std::string want;
  };
  // In the indented form an empty map stays "{}" on its own line, because EncodeMap returns before
  // it writes any newline.
  const Case cases[] = {
      {{}, R"({"z":"t","m":{"k":"v"},"a":{"e":{},"x":[1,2]},"b":1})"},
      {{.indent = true},
       "{\n  \"z\": \"t\",\n  \"m\": {\n    \"k\": \"v\"\n  },\n  \"a\": {\n    \"e\": {},\n"
       "    \"x\": [\n      1,\n      2\n    ]\n  },\n  \"b\": 1\n}"},
  };
  for (const Case& c : cases) {
    std::string out;
    JsonObjectWriter w(&out, c.options);
    w.Key("z");
    // RawValue copies its argument unchanged, so the quotes must already be part of the text.
    w.RawValue(R"("t")");
    w.Key("m");
    // The nested writer appends to the same string but keeps its own separator state and depth. At
    // depth 1 its key is indented by four spaces and its closing brace by two. It must be closed
    // before `w` writes again, or the next member would land inside "m".
    JsonObjectWriter m = w.Object();
    m.Key("k");
    ASSERT_TRUE(m.Value(Value("v")).ok());
    m.Close();
    // Members continues the object already begun, so its first entry follows a comma and not an
    // opening brace.
    ASSERT_TRUE(w.Members(fields).ok());
    w.Close();
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  // Key writes the opening brace, so a writer that never had a member must produce both braces in
  // Close.
  JsonObjectWriter empty(&out, {});
  empty.Close();
  EXPECT_EQ(out, "{}");
}

TEST(JsonEncoder, KeysAreSortedAndEscaped) {
  // The empty key sorts first and is still written as a quoted name.
  MapStr m{{"b", 1}, {"a<", MapStr{{"z", 1}, {"y", 2}}}, {"", 0}};
  std::string out;
  ASSERT_TRUE(AppendJson(&out, m).ok());
  EXPECT_EQ(out, R"({"":0,"a\u003c":{"y":2,"z":1},"b":1})");
}

TEST(JsonEncoder, AppendsToReusedBuffer) {
  // The writer fills in the member name by position within the string, so text already there
  // checks that positions count from the old end and not from zero.
  std::string buf = "prefix:";
  ASSERT_TRUE(AppendJson(&buf, MapStr{{"a", 1}}).ok());
  EXPECT_EQ(buf, R"(prefix:{"a":1})");
  buf.clear();
  ASSERT_TRUE(AppendJson(&buf, Value("x")).ok());
  EXPECT_EQ(buf, R"("x")");
}

// Floats print as "%.6f" of their exact value; the usual magnitudes take a shorter path that must
// agree with exact formatting everywhere, ties and near-ties of the seventh decimal included.
TEST(JsonEncoder, FloatsMatchExactSixDigitFormatting) {
  // The reference result. 400 bytes suffice: the widest finite double takes a sign, 309 integer
  // digits, a point and six decimals, 317 characters in all.
  auto exact = [](double d) {
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed, 6);
    return std::string(buf, res.ptr);
  };
  // Values on both sides of the shortcut's limits. 0.0078125 scales to exactly 7812.5, so
  // AppendFloatFast declines and to_chars decides the rounding. 999999.99999949 scales to about
  // 999999999999.49, far enough from the tie for the shortcut to round down by itself. From 1e6 on
  // the shortcut is not used.
  std::vector<double> values = {
      0.0,        -0.0,        0.0078125,          -0.0078125,      2.0000005, 0.0000005,
      0.0000015,  0.0000025,   999999.9999995,     999999.99999949, 1e6,       -1e6,
      1e6 - 1e-7, 123456.5e-6, 4503599627370496.0, 1e300,           -1e-300,   5e-324};
  // Exact ties: multiples of 1/128 have seven decimals ending in 5.
  for (int k = -300; k <= 300; ++k) values.push_back(k / 128.0 + (k % 7) * 1000.0);
  // A fixed seed keeps the values the same from run to run with a given standard library, so a
  // failure can be repeated.
  std::mt19937_64 rng(20261215);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  // The exponents range from values that print as zero to values beyond 1e6, which the shortcut
  // refuses.
  std::uniform_int_distribution<int> exponent(-12, 9);
  for (int i = 0; i < 200000; ++i) {
    const double d = unit(rng) * std::pow(10.0, exponent(rng));
    values.push_back(d);
    // Just beside a tie of the seventh decimal.
    const double tie = (std::floor(d * 1e6) + 0.5) / 1e6;
    // Below 1e6 neighbouring doubles lie at most about 1.2e-10 apart, which is 1.2e-4 after
    // scaling. These values therefore stay inside the 1e-3 band around a tie where the shortcut
    // must hand over to exact formatting.
    values.push_back(std::nextafter(tie, 0.0));
    values.push_back(std::nextafter(tie, 2e9));
  }
  // Stops at the first mismatch instead of printing up to hundreds of thousands, and shows the
  // value in hexadecimal so that the exact double can be recovered.
  for (double d : values) {
    ASSERT_EQ(Encode(Float{d}), exact(d)) << "value " << std::hexfloat << d;
  }
}

TEST(JsonEncoder, NonFiniteFloatsFail) {
  struct Case {
    Value in;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The last case checks that an error deep inside passes up through the map and the list
  // unchanged. By then `out` holds the partial text [1,{"x": so the test compares the message and
  // not the output.
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {inf, "json: unsupported value: +Inf"},
      {Float{-inf}, "json: unsupported value: -Inf"},
      {List{1, MapStr{{"x", inf}}}, "json: unsupported value: +Inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(AppendJson(&out, c.in).message(), c.want);
  }
}

TEST(JsonDecoder, ValueKindsAndExactIntegers) {
  struct Case {
    std::string in;
    Value want;
  };
  // The integers step across each limit: 2^63 - 1 is the last int64, 2^63 the first uint64, and
  // 2^64 the first that must become a double. 1e2 is a double despite its whole value, because it
  // is written with an exponent.
  const Case cases[] = {
      {"null", Value()},
      {"true", true},
      {"\"s\"", "s"},
      {"-5", int64_t{-5}},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", uint64_t{9223372036854775808u}},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", 18446744073709551616.0},
      {"1.5", 1.5},
      {"1e2", 100.0},
      {"-0.0", -0.0},
      {"[1,\"a\",[],{}]", List{1, "a", List{}, MapStr{}}},
      {R"({"b":1,"a":{"c":[true,null]}})",
       MapStr{{"a", MapStr{{"c", List{true, Value()}}}}, {"b", 1}}},
      {R"({"k":1,"k":2})", MapStr{{"k", 2}}},
      {R"("\u003c\u00e9\ud83d\ude00\n")", "<\xC3\xA9\xF0\x9F\x98\x80\n"},
      {" {\"a\" : 1 } \n", MapStr{{"a", 1}}},
  };
  JsonDecoder d;
  for (const auto& c : cases) {
    auto got = d.Decode(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.in << " gave " << got->String();
    // The kind is compared separately, so a right number held in the wrong kind fails whatever
    // operator== makes of it.
    EXPECT_EQ(got->kind(), c.want.kind()) << c.in;
  }
}

// Keys arrive in any order and may repeat; each level must come out sorted with the last
// duplicate winning, whether or not the writer already sorted them.
TEST(JsonDecoder, KeyOrderAndDuplicates) {
  struct Case {
    std::string in;
    MapStr want;
  };
  // Sorting must be stable for the last duplicate to win: a:1, b:2, a:3 becomes a:1, a:3, b:2, and
  // the end of the run of "a" gives 3. Keys compare as unsigned bytes, so "B" (0x42) precedes "a"
  // (0x61), and the key starting with 0xC3 follows "z". A key that is a prefix of another comes
  // first.
  const Case cases[] = {
      {R"({"a":1,"b":2,"c":3})", MapStr{{"a", 1}, {"b", 2}, {"c", 3}}},
      {R"({"c":1,"a":2,"b":3})", MapStr{{"a", 2}, {"b", 3}, {"c", 1}}},
      {R"({"a":1,"b":2,"a":3})", MapStr{{"a", 3}, {"b", 2}}},
      {R"({"a":1,"a":2,"b":3})", MapStr{{"a", 2}, {"b", 3}}},
      {R"({"b":{"x":1},"a":0,"b":"s"})", MapStr{{"a", 0}, {"b", "s"}}},
      {R"({"b":"s","b":{"y":[1,{"k":2,"k":3}]}})",
       MapStr{{"b", MapStr{{"y", List{1, MapStr{{"k", 3}}}}}}}},
      {R"({"ab":1,"a":2,"abc":3,"":4,"B":5})",
       MapStr{{"", 4}, {"B", 5}, {"a", 2}, {"ab", 1}, {"abc", 3}}},
      {R"({"\u00e9":1,"z":2,"@t":3})", MapStr{{"@t", 3}, {"z", 2}, {"\xC3\xA9", 1}}},
  };
  JsonDecoder d;
  for (const auto& c : cases) {
    MapStr m;
    platform::Status st = d.DecodeObject(c.in, &m);
    ASSERT_TRUE(st.ok()) << c.in << ": " << st.message();
    EXPECT_EQ(m, c.want) << c.in << " gave " << m.String();
  }
}

TEST(JsonDecoder, Int64OrFloatOption) {
  struct Case {
    std::string in;
    Value want;
  };
  // Doubles near 2^64 are 2048 or more apart, so the literal 18446744073709551615.0 is really
  // 2^64, and that case expects the same double as the one after it.
  const Case cases[] = {
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", 9223372036854775808.0},
      {"18446744073709551615", 18446744073709551615.0},
      {"18446744073709551616", 18446744073709551616.0},
      {"[7,-7,18446744073709551615]", List{7, -7, 18446744073709551615.0}},
      // Big integers take the slow path for the whole document; the rest stays int64.
      {R"({"a":1,"b":18446744073709551616,"c":[2,9223372036854775808]})",
       MapStr{{"a", 1}, {"b", 18446744073709551616.0}, {"c", List{2, 9223372036854775808.0}}}},
  };
  JsonDecoder d;
  for (const auto& c : cases) {
    auto got = d.Decode(c.in, {.int64_or_float = true});
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.in << " gave " << got->String();
  }
  // Without the option the slow path keeps small integers as int64 too.
  auto slow = d.Decode(R"({"a":1,"b":18446744073709551616})");
  ASSERT_TRUE(slow.ok());
  // 2^64 does not fit uint64 either, so it is a double even without the option.
  EXPECT_EQ(*slow, Value(MapStr{{"a", 1}, {"b", 18446744073709551616.0}}));
}

TEST(JsonDecoder, InvalidUtf8IsReplaced) {
  JsonDecoder d;
  auto got = d.Decode("{\"m\":\"a\xFFz\"}");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, Value(MapStr{{"m", "a\xEF\xBF\xBDz"}}));
}

TEST(JsonDecoder, RejectsInvalidDocuments) {
  JsonDecoder d;
  // Two of these, {"a":1} x and 1 2, begin with a complete value and fail because of what follows
  // it.
  for (const char* in : {"", "{", "{\"a\":}", "[1,]", "{\"a\":1} x", "nul", "01", "{a:1}",
                         "\"unterminated", "1 2"}) {
    auto got = d.Decode(in);
    EXPECT_FALSE(got.ok()) << in;
    if (!got.ok()) {
      // rfind with position 0 can match only at the start, so this is a prefix test that leaves
      // the rest of the message free.
      EXPECT_EQ(got.status().message().rfind("invalid JSON", 0), 0u) << in;
    }
  }
}

TEST(JsonDecoder, FirstValueOnlyIgnoresTrailingText) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  };
  // The trailers include an unclosed quote and a second object, neither of which may spoil the
  // first value. The big integer and the invalid byte combine a trailer with input that needs
  // special handling. An error inside the first value still fails.
  const Case cases[] = {
      {R"({"a":1} trailing words)", true, R"({"a":1})"},
      {R"({"a":1}{"b":2})", true, R"({"a":1})"},
      {R"({"a":1} "unterminated)", true, R"({"a":1})"},
      {R"({"a":18446744073709551616} x)", true, R"({"a":18446744073709551616})"},
      {"{\"a\":\"\xFF\"} x", true, "{\"a\":\"\xEF\xBF\xBD\"}"},
      {R"({"a":1})", true, R"({"a":1})"},
      {R"({"a": oops} x)", false, ""},
      {"", false, ""},
  };
  JsonDecoder d;
  for (const auto& c : cases) {
    MapStr m;
    platform::Status st = d.DecodeObject(c.in, &m, {.first_value_only = true});
    EXPECT_EQ(st.ok(), c.ok) << c.in << ": " << st.message();
    if (c.ok) {
      EXPECT_EQ(m.String(), c.want) << c.in;
    }
  }
  // Without the option the same trailer is an error.
  MapStr m;
  EXPECT_FALSE(d.DecodeObject(R"({"a":1} trailing)", &m).ok());
}

TEST(JsonDecoder, DecodeObjectRequiresAnObject) {
  JsonDecoder d;
  // The old entry shows that the map is cleared even when decoding then fails, so a caller never
  // mistakes earlier members for new ones.
  MapStr m{{"stale", 1}};
  EXPECT_FALSE(d.DecodeObject("[1]", &m).ok());
  EXPECT_TRUE(m.empty());
  EXPECT_FALSE(d.DecodeObject("null", &m).ok());
  ASSERT_TRUE(d.DecodeObject(R"({"x":{"y":"z"}})", &m).ok());
  EXPECT_EQ(m.String(), R"({"x":{"y":"z"}})");
}

TEST(JsonRoundTrip, DecodeThenEncodeIsStable) {
  // The lines are already in the encoder's own form: compact, keys sorted, HTML characters
  // escaped. Otherwise they could not come back byte for byte. The integer 18446744073709551615
  // also shows that no double is involved, since a double would come back as 18446744073709551616.
  const std::string lines[] = {
      R"({"@timestamp":"2020-06-01T08:05:09.120Z","a":[1,-2,3.25,"x\u0026y"],"b":{"c":null,"d":true}})",
      R"({"big":18446744073709551615,"neg":-9223372036854775808,"s":"\u003c\u003e"})",
      R"({})",
  };
  JsonDecoder d;
  for (const auto& line : lines) {
    MapStr m;
    ASSERT_TRUE(d.DecodeObject(line, &m).ok()) << line;
    std::string out;
    ASSERT_TRUE(AppendJson(&out, m).ok());
    EXPECT_EQ(out, line);
  }
}

}  // namespace
}  // namespace torva::common
