// Raw maps (Value::RawObject): a log line's object kept as its text must read, convert, copy,
// compare and encode exactly as the map the decoder would have built.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libtorva/common/generic_event.h"
#include "libtorva/common/json_decoder.h"
#include "libtorva/common/json_encoder.h"
#include "libtorva/common/mapstr.h"

namespace torva::common {
namespace {

constexpr DecodeOptions kLazy{
    .first_value_only = true, .int64_or_float = true, .lazy_objects = true};

std::string Json(const Value& v) {
  std::string out;
  EXPECT_TRUE(AppendJson(&out, v).ok());
  return out;
}

// What the map would be without raw maps: decoded, then converted as `form` says.
MapStr Expected(const std::string& text, RawJson::Form form, bool int64_or_float) {
  JsonDecoder decoder;
  auto decoded = decoder.Decode(text, {.int64_or_float = int64_or_float});
  EXPECT_TRUE(decoded.ok()) << text;
  MapStr m = decoded.ok() && decoded->AsMap() ? *decoded->AsMap() : MapStr();
  if (form == RawJson::Form::kDecoded) return m;
  return GenericEventConverter(form == RawJson::Form::kGenericKeepNull).Convert(std::move(m));
}

Value RawIn(const std::string& text, RawJson::Form form, bool int64_or_float) {
  Value v = Value::RawObject(text, int64_or_float);
  if (form != RawJson::Form::kDecoded) {
    EXPECT_TRUE(v.AsRaw()->MarkGeneric(form == RawJson::Form::kGenericKeepNull));
  }
  return v;
}

// Checks every way of reading `text` as a raw map against the built map, in all three forms.
void CheckLikeBuilt(const std::string& text, bool int64_or_float = true) {
  SCOPED_TRACE(text);
  for (RawJson::Form form :
       {RawJson::Form::kDecoded, RawJson::Form::kGeneric, RawJson::Form::kGenericKeepNull}) {
    SCOPED_TRACE(static_cast<int>(form));
    const MapStr want = Expected(text, form, int64_or_float);
    const std::string want_json = want.String();
    // Encoded from the text, without building the map.
    Value raw = RawIn(text, form, int64_or_float);
    EXPECT_EQ(Json(raw), want_json);
    EXPECT_FALSE(raw.AsRaw()->built());
    // A copy encodes the same and is a raw map of its own.
    Value copy = raw;
    ASSERT_TRUE(copy.is_raw());
    EXPECT_EQ(Json(copy), want_json);
    // Read: the map is built once and kept; the encoder then writes that map.
    const Value& read = raw;
    ASSERT_NE(read.AsMap(), nullptr);
    EXPECT_EQ(*read.AsMap(), want);
    EXPECT_TRUE(raw.AsRaw()->built());
    EXPECT_EQ(Json(raw), want_json);
    EXPECT_EQ(raw, Value(want));
    EXPECT_EQ(Value(want), copy);
    // Changed: the value becomes an ordinary map; the copy keeps its text.
    raw.AsMap()->Set("added", 1);
    EXPECT_FALSE(raw.is_raw());
    EXPECT_EQ(raw.AsMap()->size(), want.size() + (want.Find("added") ? 0 : 1));
    EXPECT_EQ(Json(copy), want_json);
    Value changed_copy = copy;
    MapStr* m = changed_copy.AsMap();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(*m, want);
  }
}

TEST(RawJson, ReadsAndEncodesAsTheBuiltMap) {
  const char* cases[] = {
      // keys out of order, nested objects, empty containers
      R"({"b":1,"a":{"z":[],"y":{}},"c":"x"})",
      // duplicate keys: the last counts, also when it is null or a map
      R"({"k":1,"k":2,"j":{"x":1},"j":null,"m":null,"m":{"q":true}})",
      // nulls in maps (dropped in the generic form) and in lists (kept)
      R"({"n":null,"l":[null,1,{"n":null,"v":false}],"o":{"n":null}})",
      // numbers: doubles, exponents, negative zero, int64 limits, integers beyond int64
      R"({"d":1.5,"e":2e3,"z":-0.0,"i":-9223372036854775808,"j":9223372036854775807,)"
      R"("u":18446744073709551615,"f":0.1234565,"g":123456.7890125})",
      // strings that need escapes and multi-byte text, and keys that do
      R"({"s":"tab\there \"q\" \\ \u0001 \u00e9 \ud83d\ude00 </script>","k\"ey":1,"\u00fc":2})",
      // an object holding only nulls, which the generic form empties
      R"({"a":{"x":null},"b":null})",
  };
  for (const char* text : cases) {
    CheckLikeBuilt(text);
    CheckLikeBuilt(text, /*int64_or_float=*/false);
  }
}

// Random documents with few distinct keys (so duplicates are common), every kind of value and
// nesting, checked against the built map in every form.
class DocumentMaker {
 public:
  explicit DocumentMaker(uint32_t seed) : rng_(seed) {}

  std::string Object(int depth) {
    std::string out = "{";
    const int members = Pick(0, 6);
    for (int i = 0; i < members; ++i) {
      if (i > 0) out += ',';
      static const char* keys[] = {"a", "b", "ab", "B", "_", "a.b", "\\u00e9", "z"};
      out += '"';
      out += keys[Pick(0, 7)];
      out += "\":";
      out += AnyValue(depth + 1);
    }
    return out + "}";
  }

 private:
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string AnyValue(int depth) {
    switch (Pick(0, depth > 4 ? 6 : 8)) {
      case 0:
        return "null";
      case 1:
        return Pick(0, 1) ? "true" : "false";
      case 2:
        return std::to_string(static_cast<int64_t>(rng_()) - (int64_t{1} << 31));
      case 3: {
        static const char* numbers[] = {"0.5",
                                        "-1.25e-3",
                                        "1e300",
                                        "3.0",
                                        "123456.0000005",
                                        "9223372036854775808",
                                        "18446744073709551615",
                                        "-0"};
        return numbers[Pick(0, 7)];
      }
      case 4:
        return std::to_string(std::uniform_real_distribution<double>(-1e7, 1e7)(rng_));
      case 5: {
        static const char* strings[] = {R"("")", R"("plain")", R"("a\nb")", R"("\u2028x\"")",
                                        R"("\ud83d\ude00")"};
        return strings[Pick(0, 4)];
      }
      case 6:
        return Pick(0, 1) ? "{}" : "[]";
      case 7: {
        std::string out = "[";
        const int items = Pick(0, 4);
        for (int i = 0; i < items; ++i) out += (i ? "," : "") + AnyValue(depth + 1);
        return out + "]";
      }
      default:
        return Object(depth);
    }
  }

  std::mt19937 rng_;
};

TEST(RawJson, RandomDocumentsEncodeAsTheBuiltMap) {
  DocumentMaker maker(20261215);
  for (int i = 0; i < 400; ++i) {
    std::string doc = maker.Object(0);
    CheckLikeBuilt(doc);
    if (HasFailure()) break;
  }
}

TEST(RawJson, DecoderKeepsOnlyOrdinaryObjectsRaw) {
  struct Case {
    const char* name;
    std::string text;
    bool raw;
  };
  std::string deep = R"({"a":1,"d":)" + std::string(600, '[') + std::string(600, ']') + "}";
  std::string shallow_long = R"({"a":")" + std::string(2000, '[') + R"(","b":1})";
  std::string huge = R"({"a":1,"s":")" + std::string(70 * 1024, 'x') + "\"}";
  const Case cases[] = {
      {"object", R"({"a":1,"b":[1,2]})", true},
      {"one member", R"({"a":{"b":1,"c":2}})", false},
      {"empty object", "{}", false},
      {"array", "[1,2]", false},
      {"scalar", "5", false},
      {"invalid UTF-8 (repaired on the slow path)", "{\"a\":\"\xff\",\"b\":1}", false},
      {"integer beyond 64 bits", R"({"a":1,"b":123456789012345678901234567890})", false},
      {"text after the value", R"({"a":1,"b":2} trailer)", false},
      {"deeper than the brackets allow", deep, false},
      // Brackets are counted without regard to strings: such a text is built at once.
      {"many brackets inside a string", shallow_long, false},
      {"longer than raw texts may be", huge, false},
  };
  JsonDecoder decoder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lazy = decoder.Decode(c.text, kLazy);
    auto eager = decoder.Decode(c.text, {.first_value_only = true, .int64_or_float = true});
    ASSERT_EQ(lazy.ok(), eager.ok());
    if (!lazy.ok()) {
      EXPECT_EQ(lazy.status().message(), eager.status().message());
      continue;
    }
    EXPECT_EQ(lazy->is_raw(), c.raw);
    EXPECT_EQ(*lazy, *eager);
    if (lazy->is_raw()) {
      EXPECT_EQ(lazy->AsRaw()->text(), c.text);
    }
  }
}

TEST(RawJson, GenericConversionMarksWithoutBuilding) {
  const std::string text = R"({"d":0.5,"n":null,"m":{"n":null,"x":1}})";
  for (bool keep_null : {false, true}) {
    SCOPED_TRACE(keep_null);
    MapStr event{{"json", Value::RawObject(text, true)}};
    MapStr out = GenericEventConverter(keep_null).Convert(std::move(event));
    const Value* json = out.Find("json");
    ASSERT_NE(json, nullptr);
    ASSERT_TRUE(json->is_raw());
    EXPECT_FALSE(json->AsRaw()->built());
    EXPECT_EQ(Json(*json), keep_null ? R"({"d":0.500000,"m":{"n":null,"x":1},"n":null})"
                                     : R"({"d":0.500000,"m":{"x":1}})");
  }
  // Nulls dropped once stay dropped; a map read before the conversion is converted itself.
  Value v = Value::RawObject(text, true);
  ASSERT_TRUE(v.AsRaw()->MarkGeneric(false));
  ASSERT_TRUE(v.AsRaw()->MarkGeneric(true));
  EXPECT_EQ(Json(v), R"({"d":0.500000,"m":{"x":1}})");
  MapStr read{{"json", Value::RawObject(text, true)}};
  ASSERT_NE(std::as_const(read).Find("json")->AsMap(), nullptr);  // built
  MapStr converted = GenericEventConverter(false).Convert(std::move(read));
  EXPECT_EQ(Json(*converted.Find("json")), R"({"d":0.500000,"m":{"x":1}})");
}

TEST(RawJson, MapIsBuiltOnceWhenReadFromSeveralThreads) {
  const Value v = Value::RawObject(R"({"a":{"b":[1,2,3]},"c":"d"})", true);
  std::vector<const MapStr*> seen(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = v.AsMap(); });
  }
  for (auto& t : threads) t.join();
  for (const MapStr* m : seen) {
    EXPECT_EQ(m, seen[0]);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->String(), R"({"a":{"b":[1,2,3]},"c":"d"})");
  }
}

TEST(RawJson, DottedAccessReadsAndChanges) {
  MapStr event{{"json", Value::RawObject(R"({"a":{"b":1},"c":2})", true)}};
  auto b = std::as_const(event).GetValue("json.a.b");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*(*b)->AsInt(), 1);
  EXPECT_TRUE(event.Find("json")->is_raw());  // reading keeps the text
  ASSERT_TRUE(event.Put("json.a.x", "y").ok());
  EXPECT_FALSE(event.Find("json")->is_raw());
  EXPECT_EQ(event.String(), R"({"json":{"a":{"b":1,"x":"y"},"c":2}})");
  ASSERT_TRUE(event.Delete("json.c").ok());
  EXPECT_EQ(event.String(), R"({"json":{"a":{"b":1,"x":"y"}}})");
}

}  // namespace
}  // namespace torva::common
