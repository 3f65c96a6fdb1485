// The stdin input on the real program: lines piped into `run --once` are shipped once and the
// agent ends by itself at the end of the pipe; stdin refuses to run beside another input.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/e2e/support/agent_test.h"

namespace {

class StdinTest : public e2e::AgentTest {};

TEST_F(StdinTest, PipedLinesReachTheCollectorOnceAndTheAgentExitsByItself) {
  WriteConfig("  - type: stdin\n", "", {.batch_size = 200});
  const std::string lines = e2e::NumberedLines("in", 0, 10000);
  std::string out, err;
  ASSERT_EQ(Skarvel({"run", "--once", "-e"}, &out, &err, lines), 0) << err.substr(0, 6000);
  ExpectEachOnce(Collected(), lines);
  EXPECT_NE(err.find("End of file reached: /dev/stdin"), std::string::npos);
  // Standard input names no file: the registry holds no entry for it.
  EXPECT_TRUE(e2e::RegistryOffsets(data()).empty());
}

TEST_F(StdinTest, StdinBesideALogInputFailsAtStart) {
  WriteConfig("  - type: stdin\n" + LogInput("*.log"));
  std::string out, err;
  EXPECT_EQ(Skarvel({"run", "--once", "-e"}, &out, &err, "one\n"), 1);
  EXPECT_NE(err.find("stdin requires to be run in exclusive mode, configured inputs: log, stdin"),
            std::string::npos)
      << err;
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
