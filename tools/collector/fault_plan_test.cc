/*
 * Checks fault rules without a server: bodies go through FaultRule::Parse into a FaultPlan, and
 * repeated Next calls show when the rule lapses. The last test checks that command-line flags fill
 * the same rule and the other collector options.
 */
#include "tools/collector/fault_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/collector/options.h"

namespace tools::collector {
namespace {

// The statuses the next `n` requests get.
std::vector<int> Statuses(FaultPlan& plan, int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(plan.Next().status);
  return v;
}

TEST(FaultPlanTest, ControlBodiesSetRulesThatLapse) {
  struct Case {
    const char* body;
    std::vector<int> want;
  };
  // Four requests are drawn per case so that the lapse is visible: a count of 2 gives two faults,
  // then two plain 200s. An explicit count of 0 stays 0 and is not replaced by the default of 1.
  const std::vector<Case> cases = {
      {R"({"status":500,"count":2})", {500, 500, 200, 200}},
      {R"({"status":204})", {204, 200, 200, 200}},
      {R"({"status":201,"always":true})", {201, 201, 201, 201}},
      {R"({"status":503,"count":0})", {200, 200, 200, 200}},
      {R"({})", {200, 200, 200, 200}},
  };
  for (const Case& c : cases) {
    auto rule = FaultRule::Parse(c.body);
    ASSERT_TRUE(rule.ok()) << c.body << ": " << rule.status().message();
    FaultPlan plan;
    plan.Set(*rule);
    EXPECT_EQ(Statuses(plan, 4), c.want) << c.body;
  }
}

TEST(FaultPlanTest, StallAndCloseRules) {
  auto stall = FaultRule::Parse(R"({"stall_ms":250,"count":1})");
  ASSERT_TRUE(stall.ok());
  FaultPlan plan;
  plan.Set(*stall);
  RequestFault f = plan.Next();
  EXPECT_EQ(f.stall, std::chrono::milliseconds(250));
  // A rule that only stalls leaves the status at 200, so the batch is still kept.
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(plan.Next().stall, std::chrono::milliseconds(0));

  auto close = FaultRule::Parse(R"({"close":true,"count":2})");
  ASSERT_TRUE(close.ok());
  plan.Set(*close);
  EXPECT_TRUE(plan.Next().close);
  EXPECT_TRUE(plan.Next().close);
  EXPECT_FALSE(plan.Next().close);
}

TEST(FaultPlanTest, RejectsBadControlBodies) {
  // The empty string fails to parse, while "[]" parses but is no object. 100 and 600 fall outside
  // the status range, and the quoted "500" fails on its type.
  for (const char* body : {"", "[]", "{\"status\":100}", "{\"status\":600}", "{\"status\":\"500\"}",
                           "{\"count\":-1,\"status\":500}", "{\"stall_ms\":-5}", "{\"nope\":1}"}) {
    EXPECT_FALSE(FaultRule::Parse(body).ok()) << body;
  }
}

TEST(FlagsTest, ParsesFlagsIntoOptions) {
  // The empty string after --output must be taken as its value, not as a missing one.
  auto f = ParseFlags({"--port", "9000", "--app-id", "a", "--output", "", "--status", "500",
                       "--always", "--token-file", "/tmp/t"});
  ASSERT_TRUE(f.ok()) << f.status().message();
  EXPECT_EQ(f->options.port, 9000);
  EXPECT_EQ(f->options.app_id, "a");
  EXPECT_EQ(f->options.output, "");
  EXPECT_EQ(f->options.faults.fault.status, 500);
  EXPECT_EQ(f->options.faults.count, FaultRule::kAlways);
  EXPECT_EQ(f->token_file, "/tmp/t");

  auto stall = ParseFlags({"--stall-ms", "100"});
  ASSERT_TRUE(stall.ok());
  EXPECT_EQ(stall->options.faults.count, 1);  // one request unless told otherwise

  // The first element spells out its type so that the loop can deduce one for the braced list.
  // 70000 does not fit a 16-bit port, and a token given directly is refused, unlike --token-file.
  for (std::vector<std::string> bad : {std::vector<std::string>{"--port"},
                                       {"--port", "70000"},
                                       {"--status", "99"},
                                       {"--count", "x"},
                                       {"--token", "secret"}}) {
    EXPECT_FALSE(ParseFlags(bad).ok()) << bad[0];
  }
}

}  // namespace
}  // namespace tools::collector
