// The agent's pipeline as the instance loads it: its names in the "state" namespace, and the
// output reloader, which moves shipping to the output of a new `output` section.
#include "vornhttp/agent/agent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libtorva/monitoring/metrics.h"
#include "libtorva/monitoring/namespace.h"
#include "platform/testing/temp_dir.h"
#include "tools/collector/collector.h"

namespace vornhttp::agent {
namespace {

// Runs two collectors, each writing to a file of its own, so the file that grows shows which
// output an event was shipped to.
class AgentPipelineTest : public ::testing::Test {
 protected:
  // Once per suite, not per test: the registries are process-wide and a second registration fails.
  static void SetUpTestSuite() { ASSERT_TRUE(RegisterPlugins().ok()); }

  void SetUp() override {
    for (int i = 0; i < 2; ++i) {
      tools::collector::CollectorOptions o;
      o.output = dir_ / ("c" + std::to_string(i) + ".ndjson");
      auto c = tools::collector::Collector::Start(o);
      ASSERT_TRUE(c.ok()) << c.status().message();
      collectors_.push_back(std::move(*c));
    }
  }
  // Also runs when SetUp fails halfway, and then stops just the collectors that were started.
  void TearDown() override {
    for (auto& c : collectors_) c->Stop();
  }

  // The `output` section for collector i.
  torva::cfg::Config OutputSection(int i) const {
    // With batch_size 1 a single event makes a full batch, so each one sent can be awaited by
    // itself.
    auto c = torva::cfg::NewConfigFrom(
        "http:\n  url: http://127.0.0.1:" + std::to_string(collectors_[i]->port()) +
        "/bulk\n  app_id: a\n  batch_size: 1\n");
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_TRUE(c.ok());
    return *c;
  }
  // Counts lines afresh on each call; a file that does not exist yet counts as 0.
  size_t Received(int i) const {
    std::ifstream in(dir_ / ("c" + std::to_string(i) + ".ndjson"));
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // Polls up to 1000 times, 10 ms apart, so it gives up after about 10 seconds.
  static bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Checks once more, so a condition met during the last sleep still counts.
    return done();
  }
  static std::string StateName(const std::string& registry) {
    auto reg = torva::monitoring::GetNamespace("state")->GetRegistry()->GetRegistry(registry);
    if (!reg) return "<none>";
    auto name = std::dynamic_pointer_cast<torva::monitoring::String>(reg->Get("name"));
    return name ? name->Get() : "<none>";
  }

  // Declared before collectors_ and so destroyed after them: the directory outlasts the collectors
  // writing into it.
  platform::testing::TempDir dir_{"vornhttp_agent_test"};
  std::vector<std::unique_ptr<tools::collector::Collector>> collectors_;
};

TEST_F(AgentPipelineTest, StateNamesTheQueueAndOutputAndTheOutputReloads) {
  torva::cfg::ConfigNamespace output;
  ASSERT_TRUE(output.Unpack(OutputSection(0)).ok());
  torva::cmd::instance::ActionEnv env = MakeActionEnv("skarvel", {});
  torva::cmd::instance::PipelineSettings settings{*torva::cfg::NewConfigFrom("{}"), false};
  auto loaded = env.pipeline_loader(output, torva::Info{}, settings);
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  ASSERT_NE(loaded->output_reloader, nullptr);
  EXPECT_EQ(StateName("queue"), "mem");
  EXPECT_EQ(StateName("output"), "http");

  auto client = loaded->pipeline->Connect();
  ASSERT_TRUE(client.ok()) << client.status().message();
  auto send = [&](int n) {
    torva::Event e;
    // The HTTP client sends the value under "json", so the collector gets {"n":1} for the first
    // event.
    e.fields.Set("json", torva::common::MapStr{{"n", n}});
    (*client)->Publish(std::move(e));
  };
  send(1);
  // The first event must arrive before the reload; one still in flight could end up at the second
  // collector.
  ASSERT_TRUE(WaitFor([&] { return Received(0) == 1; }));

  ASSERT_TRUE(loaded->output_reloader->Reload({OutputSection(1), nullptr}).ok());
  send(2);
  ASSERT_TRUE(WaitFor([&] { return Received(1) == 1; }));
  // The count of the first collector is unchanged, so the second event went to the new output
  // alone.
  EXPECT_EQ(Received(0), 1u);
  (void)(*client)->Close();
}

}  // namespace
}  // namespace vornhttp::agent
