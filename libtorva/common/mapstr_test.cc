#include "libtorva/common/mapstr.h"

#include <gtest/gtest.h>

namespace torva::common {
namespace {

TEST(MapStrPut, CreatesIntermediateMapsAndReturnsReplaced) {
  MapStr m;
  auto first = m.Put("a.b.c", 1);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->is_null());
  EXPECT_EQ(m.String(), R"({"a":{"b":{"c":1}}})");
  auto second = m.Put("a.b.c", 2);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, Value(1));
}

}  // namespace
}  // namespace torva::common
