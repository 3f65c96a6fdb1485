/*
 * Runs maps through the converter and compares their JSON text, where a double turned Float shows
 * six decimals. It also covers what that text cannot show: the caller's map stays unchanged, and a
 * shared map stays shared only when the conversion has nothing to change in it.
 */
#include "libtorva/common/generic_event.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace torva::common {
namespace {

TEST(GenericEventConverterTest, NormalisesValues) {
  // 2^63 + 5 is beyond int64 and not exact as a double, so its digits in the output show that the
  // value stayed unsigned.
  const uint64_t big = (uint64_t{1} << 63) + 5;
  // The null directly in the list stays while the one in the map beside it goes; 12:00 at an
  // offset of 7200 seconds becomes 10:00 UTC.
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
  // With nulls dropped, b loses its only entry but is itself kept as an empty map.
  for (const Case& c : {Case{false, R"({"b":{}})"}, Case{true, R"({"a":null,"b":{"c":null}})"}}) {
    MapStr in{{"a", Value()}, {"b", MapStr{{"c", Value()}}}};
    EXPECT_EQ(NewGenericEventConverter(c.keep_null).Convert(std::move(in)).String(), c.want);
  }
}

TEST(GenericEventConverterTest, SharedMapsStaySharedOnlyWhenAlreadyGeneric) {
  struct Case {
    const char* name;
    MapStr shared;
    bool keep_null;
    bool stays_shared;
    std::string want;
  };
  const Case cases[] = {
      {"generic", MapStr{{"p", "x"}, {"n", MapStr{{"i", 1}}}, {"l", List{1, "y"}}}, false, true,
       R"({"l":[1,"y"],"n":{"i":1},"p":"x"})"},
      {"kept null", MapStr{{"a", Value()}}, true, true, R"({"a":null})"},
      {"dropped null", MapStr{{"a", Value()}, {"b", 1}}, false, false, R"({"b":1})"},
      {"nested double", MapStr{{"n", MapStr{{"d", 0.5}}}}, false, false, R"({"n":{"d":0.500000}})"},
      {"double in a list", MapStr{{"l", List{1, 2.0}}}, false, false, R"({"l":[1,2.000000]})"},
      {"time", MapStr{{"t", Time::FromCivil(2020, 1, 1, 12, 0, 0, 0, 7200)}}, false, false,
       R"({"t":"2020-01-01T10:00:00.000Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MapStr original = c.shared;
    const Value shared = Value::Shared(c.shared);
    // The local value still holds the inner map after the outer one is moved into Convert, so a
    // change made in place would be visible through it.
    MapStr in{{"m", shared}};
    MapStr out = GenericEventConverter(c.keep_null).Convert(std::move(in));
    ASSERT_NE(out.Find("m"), nullptr);
    EXPECT_EQ(out.Find("m")->is_shared(), c.stays_shared);
    EXPECT_EQ(out.Find("m")->AsMap()->String(), c.want);
    EXPECT_EQ(*shared.AsMap(), original);  // the other holders see no change
  }
}

}  // namespace
}  // namespace torva::common
