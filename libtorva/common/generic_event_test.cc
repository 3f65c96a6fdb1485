#include "libtorva/common/generic_event.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace torva::common {
namespace {

TEST(GenericEventConverterTest, NormalisesValues) {
  const uint64_t big = (uint64_t{1} << 63) + 5;
  MapStr in{{"f", 1.5},
            {"f32", 2.5f},
            {"u", big},
            {"i", int8_t{-3}},
            {"s", "x"},
            {"t", Time::FromCivil(2020, 1, 1, 12, 0, 0, 0, 7200)},
            {"l", List{0.25, Value(), MapStr{{"n", Value()}, {"d", 3.0}}}},
            {"m", MapStr{{"z", Value()}, {"d", 0.5}}},
            {"null", Value()}};
  const MapStr before = in;
  MapStr out = GenericEventConverter(false).Convert(in);
  EXPECT_EQ(in, before);  // the input is not changed
  EXPECT_EQ(
      out.String(),
      R"({"f":1.500000,"f32":2.500000,"i":-3,"l":[0.250000,null,{"d":3.000000}],)"
      R"("m":{"d":0.500000},"s":"x","t":"2020-01-01T10:00:00.000Z","u":9223372036854775813})");
  ASSERT_NE(out.Find("f"), nullptr);
  ASSERT_NE(out.Find("f")->AsFloat(), nullptr);
  EXPECT_EQ(out.Find("t")->AsTime()->OffsetSeconds(), 0);
}

TEST(GenericEventConverterTest, KeepNullDecidesOverNullEntries) {
  struct Case {
    bool keep_null;
    std::string want;
  };
  for (const Case& c : {Case{false, R"({"b":{}})"}, Case{true, R"({"a":null,"b":{"c":null}})"}}) {
    MapStr in{{"a", Value()}, {"b", MapStr{{"c", Value()}}}};
    EXPECT_EQ(NewGenericEventConverter(c.keep_null).Convert(std::move(in)).String(), c.want);
  }
}

}  // namespace
}  // namespace torva::common
