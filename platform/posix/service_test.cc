/*
 * Feeds made-up environments to CheckService and compares the verdict, so the result doesn't
 * depend on how the tests were started.
 */
#include "platform/service.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(CheckServiceTest, DecidesFromTheServiceManagersTraces) {
  struct Case {
    const char* name;
    ServiceEnv env;
    bool service;
  };
  // Each service case sets a single trace, which must be enough alone. 4711 is just a parent other
  // than 1.
  const Case cases[] = {
      {"invocation id", {true, false, 4711, false}, true},
      {"notify socket", {false, true, 4711, false}, true},
      {"parent is init", {false, false, 1, false}, true},
      {"started from a shell", {false, false, 4711, true}, false},
      {"started by another program", {false, false, 4711, false}, false},
  };
  for (const Case& c : cases) {
    ServiceCheck got = CheckService(c.env);
    EXPECT_EQ(got.is_service, c.service) << c.name;
    EXPECT_EQ(got.interactive, c.env.stdin_is_terminal) << c.name;
    EXPECT_FALSE(got.reason.empty()) << c.name;
  }
}

}  // namespace
}  // namespace platform
