/*
 * Checks both decoders against small literal inputs, covering results as well as exact error
 * texts. The base64 cases run from one table, while the gzip cases are derived from a single valid
 * member by doubling, cutting, extending or damaging it. The gzip checks reuse one output string
 * and one error object, which works because Gunzip clears its output first and sets the error on
 * each failure.
 */
#include "libtorva/processors/actions/codecs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torva::processors::actions {
namespace {

TEST(Base64Test, Decode) {
  struct Case {
    std::string in;
    std::string out;    // when ok
    std::string error;  // "" when ok
  };
  // The error offsets show where decoding stops: "YQ==YQ==" fails at 4, the first symbol after a
  // finished padded group, while "YQ=" fails at 3, its length.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"aGk=", "hi", ""},
      {"aGVsbG8=", "hello", ""},
      {"aGVs\r\nbG8=\n", "hello", ""},
      {"YQ==", "a", ""},
      {"YWJj", "abc", ""},
      {"+/+/", "\xfb\xff\xbf", ""},
      {"YQ", "", "illegal base64 data at input byte 2"},
      {"YQ=", "", "illegal base64 data at input byte 3"},
      {"Y===", "", "illegal base64 data at input byte 1"},
      {"YQ==YQ==", "", "illegal base64 data at input byte 4"},
      {"YQ=a", "", "illegal base64 data at input byte 3"},
      {"a-b_", "", "illegal base64 data at input byte 1"},
  };
  for (const Case& c : cases) {
    auto got = DecodeBase64(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.status().message();
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.status().message(), c.error) << c.in;
    }
  }
}

TEST(GunzipTest, HeaderAndReadFailures) {
  // "hi" compressed twice, as two members.
  const std::string member(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\xc8\x04\x00\xac\x2a\x93\xd8\x02\x00\x00\x00",
      22);
  std::string out;
  GunzipError err;
  ASSERT_TRUE(Gunzip(member + member, &out, &err)) << err.message;
  EXPECT_EQ(out, "hihi");

  struct Case {
    std::string in;
    GunzipError::Stage stage;
    std::string message;
  };
  std::string corrupt = member;
  // Byte 12 lies in the compressed data, just past the 10-byte header, so the header still passes.
  corrupt[12] = '\xff';
  // Cutting at 15 leaves one byte of the 8-byte trailer. The "garbage!!!!" tail has 11 bytes,
  // enough to pass the length check and reach the signature check.
  const std::vector<Case> cases = {
      {"", GunzipError::Stage::kHeader, "EOF"},
      {"\x1f\x8b", GunzipError::Stage::kHeader, "unexpected EOF"},
      {"not gzip at all", GunzipError::Stage::kHeader, "gzip: invalid header"},
      {member.substr(0, 15), GunzipError::Stage::kRead, "unexpected EOF"},
      {member + "garbage!!!!", GunzipError::Stage::kRead, "gzip: invalid header"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(Gunzip(c.in, &out, &err));
    EXPECT_EQ(err.stage, c.stage) << c.message;
    EXPECT_EQ(err.message, c.message);
  }
  // Only the stage is compared, since the message text comes from zlib.
  EXPECT_FALSE(Gunzip(corrupt, &out, &err));
  EXPECT_EQ(err.stage, GunzipError::Stage::kRead);
}

}  // namespace
}  // namespace torva::processors::actions
