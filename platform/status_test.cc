/*
 * Checks the texts and codes that wrapping, joining and errno conversion produce, and drives
 * Result and the early-return macro through two small helpers.
 */
#include "platform/status.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace platform {
namespace {

TEST(StatusTest, WrapJoinsOuterAndInner) {
  Status inner = Status::NotFound("key not found");
  Status outer = inner.Wrap("reading config");
  EXPECT_EQ(outer.message(), "reading config: key not found");
  EXPECT_EQ(outer.code(), Code::kNotFound);
  EXPECT_TRUE(Status::OK().Wrap("x").ok());
}

TEST(StatusTest, JoinSkipsSuccessAndCountsFailures) {
  EXPECT_TRUE(Status::Join({Status::OK(), Status::OK()}).ok());
  EXPECT_EQ(Status::Join({Status::OK(), Status::Error("a")}).message(), "a");
  EXPECT_EQ(Status::Join({Status::Error("a"), Status::OK(), Status::Error("b")}).message(),
            "2 errors: a; b");
}

TEST(StatusTest, FromErrnoMapsCodes) {
  Status s = Status::FromErrno("open x", ENOENT);
  EXPECT_EQ(s.code(), Code::kNotFound);
  // The part after the colon comes from strerror, so this expects the C library's English wording.
  EXPECT_EQ(s.message(), "open x: No such file or directory");
}

Result<int> Half(int v) {
  if (v % 2) return Status::Invalid("odd");
  return v / 2;
}

// When Half fails, the macro returns its error before `*out` is written, so the caller's value
// stays as it was.
Status UseHalf(int v, int* out) {
  SKARVEL_ASSIGN_OR_RETURN(int h, Half(v));
  *out = h;
  return Status::OK();
}

TEST(ResultTest, ValueOrError) {
  int out = 0;
  EXPECT_TRUE(UseHalf(4, &out).ok());
  EXPECT_EQ(out, 2);
  Status s = UseHalf(3, &out);
  EXPECT_EQ(s.message(), "odd");
  EXPECT_EQ(Half(5).value_or(-1), -1);
}

}  // namespace
}  // namespace platform
