/*
 * Tests the identifier syntax check and the lookup built on it. The first test runs tables of
 * accepted and refused texts, the second pins the two error messages a lookup can return.
 */
#include "platform/accounts.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(AccountsTest, ChecksTheSyntaxOfIdentifiers) {
  const char* valid[] = {"S-1-5-32-544", "S-1-5-21-3623811015-3361044348-30300820-1013",
                         "S-1-0x5-18",   "S-1-1-0",
                         "S-1-5",        "s-1-5-18"};
  for (const char* sid : valid) EXPECT_TRUE(ParseSid(sid).ok()) << sid;
  // Refused for different reasons: "S-1" lacks an authority, 4294967296 is UINT32_MAX plus one,
  // "0x" has no digits after it, and the last entry has 16 sub-authorities, one too many.
  const char* invalid[] = {"",          "S-",
                           "S-1",       "S-2-5-18",
                           "X-1-5-18",  "S-1-5-",
                           "S-1--5",    "S-1-5-x",
                           "S-1-5- 18", "S-1-5-4294967296",
                           "S-1-0x-18", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"};
  for (const char* sid : invalid) {
    EXPECT_EQ(ParseSid(sid).message(), "The security ID structure is invalid.") << sid;
  }
}

TEST(AccountsTest, EveryWellFormedIdentifierMapsToNoAccount) {
  auto got = LookupAccountSid("S-1-5-32-544");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status(), NoAccountMapping());
  EXPECT_EQ(got.status().message(), "No mapping between account names and security IDs was done.");
  EXPECT_EQ(LookupAccountSid("nonsense").status().message(),
            "The security ID structure is invalid.");
}

}  // namespace
}  // namespace platform
