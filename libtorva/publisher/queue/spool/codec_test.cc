/*
 * Tests the spool record codec by writing events and reading them back, and by setting both
 * directions against nlohmann::json as an independent implementation. SampleEvent and
 * ExpectedFields form a pair: a value added to one needs its read-back form in the other. nlohmann
 * parses the binary records Encoder makes, and in the random test it writes the CBOR that Decode
 * reads, with ToJson converting the result for comparison. Other tests cover broken records and
 * whether nested CBOR maps come back built or as text.
 */
#include "libtorva/publisher/queue/spool/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "platform/testing/temp_dir.h"

namespace torva::publisher::queue::spool {
namespace {

using common::Float;
using common::List;
using common::MapStr;
using common::Time;
using common::Value;

// Timestamp must come back with all nine decimals, while the same time inside Meta or Fields
// becomes text cut to the millisecond, .123Z.
const Time kWhen = Time::FromUnixNanos(1700000000123456789);

// Every kind of value, a shared map and a map still held as JSON text.
publisher::Event SampleEvent() {
  publisher::Event e;
  e.flags = publisher::FlagGuaranteed;
  e.content.timestamp = kWhen;
  e.content.meta = MapStr{{"pipeline", "p1"}, {"at", Value(kWhen)}};
  e.content.fields = MapStr{
      {"null", Value()},
      {"yes", true},
      {"neg", int64_t{-70000}},
      {"big", int64_t{5000000000}},
      {"huge", uint64_t{18446744073709551615u}},
      {"pi", 3.25},
      {"six", Float{1.5}},
      {"text", "tab\there \xc3\xa9 \"q\""},
      {"when", Value(kWhen)},
      {"list", List{Value(1), Value("two"), Value(List{}), Value(MapStr{{"k", 3}})}},
      {"nested", MapStr{{"a", MapStr{{"b", "c"}}}}},
      {"agent", Value::Shared(MapStr{{"name", "host-1"}, {"type", "kestrup"}})},
  };
  // Keys out of order, a repeated key (the last counts) and a null the generic form drops.
  Value raw = Value::RawObject(
      R"({"z":1,"a":{"y":null,"x":2.5},"a":{"x":0.5,"n":null},"m":[1,null]})", false);
  // Reads back as {"a":{"x":0.5},"m":[1,null],"z":1}: the second a replaces the first whole, so y
  // goes with it, the null member n is dropped, and the null inside the list stays.
  raw.AsRaw()->MarkGeneric(false);
  e.content.fields.Set("json", std::move(raw));
  return e;
}

// What reading SampleEvent back gives.
MapStr ExpectedFields() {
  return MapStr{
      {"null", Value()},
      {"yes", true},
      {"neg", int64_t{-70000}},
      {"big", int64_t{5000000000}},
      {"huge", uint64_t{18446744073709551615u}},
      {"pi", Float{3.25}},
      {"six", Float{1.5}},
      {"text", "tab\there \xc3\xa9 \"q\""},
      {"when", "2023-11-14T22:13:20.123Z"},
      {"list", List{Value(1), Value("two"), Value(List{}), Value(MapStr{{"k", 3}})}},
      {"nested", MapStr{{"a", MapStr{{"b", "c"}}}}},
      {"agent", MapStr{{"name", "host-1"}, {"type", "kestrup"}}},
      {"json", MapStr{{"a", MapStr{{"x", Float{0.5}}}}, {"m", List{Value(1), Value()}}, {"z", 1}}},
  };
}

TEST(CodecTest, EveryCodecReadsBackWhatItWrote) {
  for (Codec codec : {Codec::kJSON, Codec::kUBJSON, Codec::kCBOR}) {
    SCOPED_TRACE(static_cast<int>(codec));
    Encoder enc(codec);
    auto record = enc.Encode(SampleEvent());
    ASSERT_TRUE(record.ok()) << record.status().message();
    EXPECT_EQ(static_cast<uint8_t>((*record)[0]), static_cast<uint8_t>(codec));
    // The record is a view into the encoder's buffer, and the copy made here dies with this
    // statement, so the checks below also need the decoded event to own its strings and text-held
    // maps.
    auto back = Decode(std::string(*record));
    ASSERT_TRUE(back.ok()) << back.status().message();
    EXPECT_EQ(back->content.timestamp, kWhen);
    EXPECT_EQ(back->content.timestamp.OffsetSeconds(), kWhen.Local().OffsetSeconds());
    EXPECT_EQ(back->flags, publisher::FlagGuaranteed);
    ASSERT_TRUE(back->content.meta.has_value());
    EXPECT_EQ(*back->content.meta,
              (MapStr{{"at", "2023-11-14T22:13:20.123Z"}, {"pipeline", "p1"}}));
    EXPECT_EQ(back->content.fields, ExpectedFields()) << back->content.fields.String() << "\n"
                                                      << ExpectedFields().String();
    EXPECT_FALSE(back->content.private_data.has_value());
  }
}

TEST(CodecTest, JsonRecordsAreTheEntryObjectWithItsKeysInOrder) {
  publisher::Event e;
  e.content.timestamp = Time::FromUnixNanos(42);
  e.content.fields = MapStr{{"message", "hi"}};
  Encoder enc(Codec::kJSON);
  auto record = enc.Encode(e);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(*record,
            "\x01{\"Timestamp\":42,\"Flags\":0,\"Meta\":null,\"Fields\":{\"message\":\"hi\"}}");
  auto back = Decode(std::string(*record));
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->content.meta.has_value());
  EXPECT_EQ(back->flags, 0);
}

// The binary records are what the published formats say: a general parser of each reads them.
TEST(CodecTest, BinaryRecordsFollowTheirFormats) {
  nlohmann::json want = {
      {"Timestamp", 1700000000123456789},
      {"Flags", 1},
      {"Meta", {{"at", "2023-11-14T22:13:20.123Z"}, {"pipeline", "p1"}}},
  };
  want["Fields"] = nlohmann::json::parse(ExpectedFields().String());
  want["Fields"]["huge"] = uint64_t{18446744073709551615u};
  for (Codec codec : {Codec::kUBJSON, Codec::kCBOR}) {
    SCOPED_TRACE(static_cast<int>(codec));
    Encoder enc(codec);
    auto record = enc.Encode(SampleEvent());
    ASSERT_TRUE(record.ok());
    // nlohmann knows nothing of the codec byte, so it is cut off. Its CBOR parser by default
    // demands that the input end with the value, so leftover bytes would make it throw.
    const std::string body(record->substr(1));
    nlohmann::json got =
        codec == Codec::kCBOR ? nlohmann::json::from_cbor(body) : nlohmann::json::from_ubjson(body);
    EXPECT_EQ(got, want) << got.dump();
  }
  // CBOR: a map of four, Timestamp first.
  Encoder cbor(Codec::kCBOR);
  // Eleven bytes after the codec byte: 0xa4 opens a map of four pairs, 0x69 a text of nine bytes,
  // then come the nine letters.
  EXPECT_EQ(cbor.Encode(SampleEvent())->substr(1, 11), "\xa4\x69Timestamp");
}

TEST(CodecTest, BadRecordsFailWithoutHarm) {
  // The cut CBOR case promises a text of nine bytes and holds six. The 5000 '[' are also
  // unfinished JSON, yet the expected error is about the entry's type, so the outermost value must
  // be judged before its nesting is followed.
  struct Case {
    std::string record;
    std::string error;  // part of the message
  } cases[] = {
      {"\x07{}", "unknown codec type '7'"},
      {"", "empty record"},
      {"\x01[1,2]", "entry is not an object"},
      {"\x01{\"Timestamp\":\"x\",\"Fields\":{}}", "Timestamp is not an integer"},
      {"\x01{\"Timestamp\":1,\"Fields\":{\"a\":", "parse error"},
      {"\x03\xa4\x69Timest", "parse error"},
      {"\x03" + std::string(5000, '\x81') + "\x01", "entry is not an object"},
      {"\x01" + std::string(5000, '['), "entry is not an object"},
  };
  for (const Case& c : cases) {
    auto got = Decode(c.record);
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_NE(got.status().message().find(c.error), std::string::npos) << got.status().message();
  }
  // Well-formed CBOR that only its depth rules out: a map of two with Timestamp 1 and Fields,
  // whose key x holds 5000 one-element arrays (0x81) around the integer 1. The literal is split
  // after \x66 because a hex escape runs on while hex digits follow, and F is one.
  std::string deep =
      "\x03\xa2\x69Timestamp\x01\x66"
      "Fields\xa1\x61x";
  for (int i = 0; i < 5000; ++i) deep += '\x81';
  deep += '\x01';
  auto got = Decode(deep);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.status().message().find("nesting too deep"), std::string::npos);
}

TEST(CodecTest, OnlyJsonRefusesFloatsItCannotCarry) {
  publisher::Event e;
  e.content.fields = MapStr{{"nan", std::nan("")},
                            {"in", MapStr{{"inf", std::numeric_limits<double>::infinity()}}}};
  Encoder json(Codec::kJSON), enc(Codec::kCBOR);
  EXPECT_FALSE(json.Encode(e).ok());
  auto cbor = enc.Encode(e);
  ASSERT_TRUE(cbor.ok());
  auto back = Decode(std::string(*cbor));
  ASSERT_TRUE(back.ok());
  // NaN is unequal even to itself, so an equality check would fail on the right value.
  EXPECT_TRUE(std::isnan(back->content.fields.Find("nan")->AsFloat()->value));
  // A nested map JSON text cannot hold is read as an ordinary map.
  const Value* in = back->content.fields.Find("in");
  ASSERT_NE(in, nullptr);
  EXPECT_FALSE(in->is_raw());
  EXPECT_TRUE(std::isinf(in->AsMap()->Find("inf")->AsFloat()->value));
}

TEST(CodecTest, CborNestedMapsWithBytesThatAreNoUtf8KeepThem) {
  publisher::Event e;
  // 0xff occurs nowhere in UTF-8 and 0xc3 starts a two-byte character left unfinished, so JSON
  // text cannot hold this string unchanged and the map must come back built.
  e.content.fields = MapStr{{"m", MapStr{{"s", "a\xff\xc3"}}}};
  Encoder enc(Codec::kCBOR);
  auto record = enc.Encode(e);
  ASSERT_TRUE(record.ok());
  auto back = Decode(std::string(*record));
  ASSERT_TRUE(back.ok()) << back.status().message();
  const Value* m = back->content.fields.Find("m");
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->is_raw());
  EXPECT_EQ(*m->AsMap()->Find("s")->AsString(), "a\xff\xc3");
}

// CBOR records give their nested maps back as JSON text, with floats that stay floats and keep
// every digit.
TEST(CodecTest, CborNestedMapsComeBackAsTextThatReadsTheSame) {
  publisher::Event e;
  // Each value could change on its way through text: 1.0 written as 1 would read as an integer,
  // and 1.0 / 3 needs up to 17 digits to give the same double. The null must stay, unlike the null
  // member of SampleEvent's raw text.
  e.content.fields = MapStr{{"m", MapStr{{"one", Float{1.0}},
                                         {"tiny", Float{1e-9}},
                                         {"third", 1.0 / 3},
                                         {"n", int64_t{-3}},
                                         {"null", Value()},
                                         {"s", "a<b"}}}};
  Encoder enc(Codec::kCBOR);
  auto record = enc.Encode(e);
  ASSERT_TRUE(record.ok());
  auto back = Decode(std::string(*record));
  ASSERT_TRUE(back.ok()) << back.status().message();
  const Value* m = back->content.fields.Find("m");
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->is_raw());
  EXPECT_EQ(back->content.fields, (MapStr{{"m", MapStr{{"one", Float{1.0}},
                                                       {"tiny", Float{1e-9}},
                                                       {"third", Float{1.0 / 3}},
                                                       {"n", int64_t{-3}},
                                                       {"null", Value()},
                                                       {"s", "a<b"}}}}))
      << back->content.fields.String();
}

// A value as the general parser would give it, floats as doubles.
nlohmann::json ToJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return nullptr;
    case Value::Kind::kBool:
      return *v.AsBool();
    case Value::Kind::kInt:
      return *v.AsInt();
    case Value::Kind::kUint:
      return *v.AsUint();
    case Value::Kind::kDouble:
      return *v.AsDouble();
    case Value::Kind::kFloat:
      return v.AsFloat()->value;
    case Value::Kind::kString:
      return *v.AsString();
    case Value::Kind::kTime:
      return v.AsTime()->String();
    case Value::Kind::kList: {
      // A default nlohmann value is null, so without array(), and object() below, an empty list or
      // map would turn into null.
      nlohmann::json a = nlohmann::json::array();
      for (const Value& e : *v.AsList()) a.push_back(ToJson(e));
      return a;
    }
    case Value::Kind::kMap: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& [k, e] : *v.AsMap()) o[k] = ToJson(e);
      return o;
    }
  }
  return nullptr;
}

nlohmann::json RandomJson(std::mt19937& rng, int depth) {
  auto text = [&] {
    std::string t;
    const int n = static_cast<int>(rng() % 12);
    // The literal holds eight bytes plus its closing NUL, so indexes 0 to 8 are all valid. The two
    // bytes of \xc3\xa9 are drawn separately, so many texts and keys are not valid UTF-8 and their
    // nested maps cannot be kept as JSON text.
    for (int i = 0; i < n; ++i) t += "ab\xc3\xa9z\x01\"/"[rng() % 9];
    return t;
  };
  // Cases 0 to 5 are scalars, so past depth 3 no list or map is made and the recursion ends at
  // depth 4 at the latest.
  switch (depth > 3 ? rng() % 6 : rng() % 8) {
    case 0:
      return nullptr;
    case 1:
      return rng() % 2 == 0;
    case 2:
      // The cast comes before the shift, so the sign survives: a shift of 0 leaves a full 64-bit
      // value, one of 63 leaves 0 or -1. That spreads the integers over CBOR's different lengths.
      return static_cast<int64_t>((uint64_t{rng()} << 32) | rng()) >> (rng() % 64);
    case 3:
      return (uint64_t{rng()} << 32) | rng();
    case 4:
      return std::ldexp(static_cast<double>(rng()) - 2e9, static_cast<int>(rng() % 80) - 40);
    case 5:
      return text();
    case 6: {
      nlohmann::json a = nlohmann::json::array();
      for (int i = static_cast<int>(rng() % 5); i > 0; --i) a.push_back(RandomJson(rng, depth + 1));
      return a;
    }
    default: {
      nlohmann::json o = nlohmann::json::object();
      for (int i = static_cast<int>(rng() % 6); i > 0; --i) o[text()] = RandomJson(rng, depth + 1);
      return o;
    }
  }
}

// The hand-written CBOR reader against the general parser, on what a general writer makes.
TEST(CodecTest, CborReaderAgreesWithAGeneralParser) {
  const uint32_t seed = platform::testing::TestSeed();
  std::mt19937 rng(seed);
  for (int i = 0; i < 2000; ++i) {
    nlohmann::json fields = nlohmann::json::object();
    for (int k = static_cast<int>(rng() % 8); k > 0; --k) {
      fields["f" + std::to_string(rng() % 50)] = RandomJson(rng, 0);
    }
    // nlohmann keeps object keys sorted, so Fields is written first and Timestamp last, unlike in
    // Encoder's records, and Decode must accept that order. The negative Timestamp covers times
    // before 1970.
    nlohmann::json entry = {{"Timestamp", -5}, {"Flags", 1}, {"Meta", nullptr}};
    entry["Fields"] = fields;
    std::vector<uint8_t> cbor = nlohmann::json::to_cbor(entry);
    const std::string record = "\x03" + std::string(cbor.begin(), cbor.end());
    auto back = Decode(record);
    ASSERT_TRUE(back.ok()) << back.status().message() << " seed " << seed;
    EXPECT_EQ(ToJson(Value(back->content.fields)), fields) << "seed " << seed;
    EXPECT_EQ(back->content.timestamp.UnixNanos(), -5);
    // Cut short anywhere, it fails cleanly.
    const size_t cut = 1 + rng() % (record.size() - 1);
    EXPECT_FALSE(Decode(record.substr(0, cut)).ok());
  }
  // Forms a general writer may use that ours does not: indefinite lengths, tags, half floats.
  using namespace std::string_view_literals;
  // 0xbf, 0x7f and 0x9f open a map, a text and a list of no stated length, each closed by 0xff;
  // the chunks x and y join to xy. The tag 0xc1 is dropped, leaving 2. 0xf9 0x3e 0x00 is a half
  // float with exponent 15 - 15 = 0 and fraction 512/1024, so 1.5. The sv suffix keeps its zero
  // byte, where a plain literal would end the string.
  auto odd =
      Decode(std::string("\x03\xbf\x69Timestamp\x01\x66"
                         "Fields\xbf\x61"
                         "a\x7f\x61x\x61y\xff\x61"
                         "b\x9f\xc1\x02\xf9\x3e\x00\xff\xff\xff"sv));
  ASSERT_TRUE(odd.ok()) << odd.status().message();
  EXPECT_EQ(odd->content.fields, (MapStr{{"a", "xy"}, {"b", List{Value(2), Value(Float{1.5})}}}));
}

}  // namespace
}  // namespace torva::publisher::queue::spool
