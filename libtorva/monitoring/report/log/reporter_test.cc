/*
 * Runs real reporters against an observed log and checks the records they write. Each test
 * installs its observer before starting the reporter, so the starting line is captured too.
 * Entries are read only after the reporter has stopped and its task has ended, which makes the
 * list final. Long periods keep ticks out of the way where only the start and stop records matter.
 */
#include "libtorva/monitoring/report/log/reporter.h"

#include <gtest/gtest.h>

#include <regex>

#include "libtorva/logp/observer.h"
#include "libtorva/monitoring/metrics.h"

namespace torva::monitoring::report::log {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// Upper limit for a wait, generous for slow machines; a message that arrives sooner ends the wait
// at once.
constexpr auto kWait = std::chrono::seconds(20);

// Blocks until a record with exactly this message has been seen, and returns false when the time
// runs out.
bool HasMessage(const logp::Observer& o, const std::string& message) {
  return o.WaitFor([&](const logp::ObservedEntry& e) { return e.message == message; }, kWait);
}

TEST(ReporterTest, StopWritesTotalsUptimeAndStopping) {
  auto observer = logp::ObserveLogs(logp::Level::kInfo);
  monitoring::Registry registry;
  auto acked = monitoring::NewUint(&registry, "libtorva.output.events.acked");
  auto clients = monitoring::NewInt(&registry, "libtorva.pipeline.clients");
  // Stays at 0 and is a counter, so the totals must leave it out, while the equally zero clients
  // gauge must appear.
  monitoring::NewUint(&registry, "libtorva.output.events.failed");
  acked->Add(42);

  // No tick falls within an hour, so the log holds just the starting line and the three records
  // written at stop.
  auto reporter = Reporter::Start(Settings{.period = hours(1)}, &registry);
  ASSERT_TRUE(reporter.ok());
  (*reporter)->Stop();
  (*reporter)->Stop();  // idempotent

  auto entries = observer->Entries();
  // A second Stop that wrote its records again would raise this count.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].message, "Starting metrics logging every 1h0m0s");
  EXPECT_EQ(entries[1].message, "Total non-zero metrics");
  EXPECT_EQ(entries[1].fields.dump(),
            R"({"monitoring":{"metrics":{"libtorva":{"output":{"events":{"acked":42}},)"
            R"("pipeline":{"clients":0}}}}})");
  // The uptime varies from run to run, so only its shape is checked: digits followed by a unit.
  EXPECT_TRUE(std::regex_match(entries[2].message, std::regex(R"(Uptime: [0-9.]+[a-zµ]+.*)")))
      << entries[2].message;
  EXPECT_EQ(entries[3].message, "Stopping metrics logging.");
  for (const auto& e : entries) EXPECT_EQ(e.logger, "monitoring");
}

TEST(ReporterTest, TicksLogChangesSinceThePreviousTick) {
  auto observer = logp::ObserveLogs(logp::Level::kInfo);
  monitoring::Registry registry;
  auto acked = monitoring::NewUint(&registry, "libtorva.output.events.acked");
  // Added before the start, so the first tick is sure to see it and reports 10 - 0 = 10.
  acked->Add(10);
  {
    // The registry holds no gauge. One would be logged at every tick and the message about nothing
    // to report would never come.
    auto reporter = Reporter::Start(Settings{.period = milliseconds(20)}, &registry);
    ASSERT_TRUE(reporter.ok());
    ASSERT_TRUE(HasMessage(*observer, "Non-zero metrics in the last 20ms"));
    // Nothing changes after the first tick, so a later tick has nothing to report.
    ASSERT_TRUE(HasMessage(*observer, "No non-zero metrics in the last 20ms"));
  }  // destruction stops the reporter
  auto entries = observer->Entries();
  ASSERT_GE(entries.size(), 4u);
  // Entry 0 is the starting line, so this is the first tick.
  EXPECT_EQ(entries[1].message, "Non-zero metrics in the last 20ms");
  EXPECT_EQ(entries[1].fields.dump(),
            R"({"monitoring":{"metrics":{"libtorva":{"output":{"events":{"acked":10}}}}}})");
  EXPECT_EQ(entries.back().message, "Stopping metrics logging.");
}

TEST(ReporterTest, MakeReporterReadsTheSection) {
  struct Case {
    std::string yaml;
    std::string started;  // empty: the section is refused
  };
  // The second case formats 90 s as 1m30s, and the third leaves the period at its default of 30 s.
  // Zero and negative periods must both be refused.
  const Case cases[] = {
      {"period: 1m", "Starting metrics logging every 1m0s"},
      {"period: 90s", "Starting metrics logging every 1m30s"},
      {"enabled: false", "Starting metrics logging every 30s"},
      {"period: 0s", ""},
      {"period: -5s", ""},
  };
  for (const Case& c : cases) {
    auto observer = logp::ObserveLogs(logp::Level::kInfo);
    auto section = cfg::NewConfigFrom(c.yaml);
    ASSERT_TRUE(section.ok());
    auto reporter = MakeReporter(*section);
    ASSERT_EQ(reporter.ok(), !c.started.empty()) << c.yaml;
    // A refused section gives no reporter to stop.
    if (!reporter.ok()) continue;
    (*reporter)->Stop();
    // The task writes its starting line before it first looks for a stop request, so the line is
    // there even though Stop follows at once.
    EXPECT_EQ(observer->Messages().front(), c.started);
  }
  // A default-constructed config is accepted as well.
  auto defaults = MakeReporter(cfg::Config());
  ASSERT_TRUE(defaults.ok());
}

}  // namespace
}  // namespace torva::monitoring::report::log
