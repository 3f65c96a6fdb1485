/*
 * Runs Start against a temporary tree with a fixed clock, a recording console and a private timer
 * service. The fixture's Options supplies these, each test writes its configuration and files
 * first, and the effects are read from the tree and the recorded messages. The last test leaves
 * the fixture aside, because it needs the default handling of a fatal error, which ends the
 * process.
 */
#include "vornhttp/sweeper/start.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "vornhttp/sweeper/temp_tree_testing.h"

namespace vornhttp::sweeper {
namespace {

constexpr std::int64_t kStartStamp = 1700000000;

// With the defaults, kStartStamp gives "app-1700000000_1.log", a name whose last dash piece holds
// the seconds the sweeper reads.
std::string Named(std::int64_t stamp, const std::string& prefix = "app") {
  return prefix + "-" + std::to_string(stamp) + "_1.log";
}

// Records messages and lets a test wait until one appears.
struct Console {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;

  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view m) {
      // Sweeps log from worker threads, one per directory, so the list needs the lock.
      std::lock_guard lock(mu);
      lines.emplace_back(m);
      cv.notify_all();
    };
  }
  bool WaitFor(const std::string& line) {
    std::unique_lock lock(mu);
    // The condition is tested under the lock before waiting, so a line recorded before this call
    // is found too. After ten seconds without it the result is false.
    return cv.wait_for(lock, std::chrono::seconds(10),
                       [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
  }
};

class StartTest : public ::testing::Test {
 protected:
  StartOptions Options() {
    StartOptions o;
    o.working_dir = tree_.root();
    // Under a 24-hour interval a name with kStartStamp is one second past expiry, while
    // kStartStamp + 2 is one second short of it.
    o.now = [] { return Clock::from_time_t(kStartStamp + 24 * 3600 + 1); };
    o.log = console_.Sink();
    // This replacement returns, so Start goes on to hand back an unscheduled handle and the test
    // can look at it.
    o.fatal = [this](std::string_view m) { fatal_.emplace_back(m); };
    o.timers = &timers_;
    return o;
  }
  void WriteConfig(const std::string& body) { tree_.Write("kestrup.yml", body); }

  TempTree tree_;
  Console console_;
  std::vector<std::string> fatal_;
  // Declared last and therefore destroyed first, before the console and the tree that scheduled
  // runs refer to.
  torva::common::timer::TimerService timers_;
};

TEST_F(StartTest, FirstSweepIsDoneWhenStartReturns) {
  WriteConfig("kestrup.inputs:\n- paths: ['" + tree_.root() + "/a/*.log', '" + tree_.root() +
              "/b/x.log']\n- paths: ['" + tree_.root() + "/second/*.log']\n");
  tree_.Write("a/" + Named(kStartStamp));
  tree_.Write("b/" + Named(kStartStamp));
  tree_.Write("b/" + Named(kStartStamp + 2));
  tree_.Write("second/" + Named(kStartStamp));  // only the first input is swept

  SweeperHandle handle = Start(Options());

  EXPECT_TRUE(handle.scheduled());
  EXPECT_TRUE(fatal_.empty());
  // No waiting is needed before these checks: the first sweep joins its workers before Start
  // returns.
  EXPECT_FALSE(tree_.Exists("a/" + Named(kStartStamp)));
  EXPECT_FALSE(tree_.Exists("b/" + Named(kStartStamp)));
  EXPECT_TRUE(tree_.Exists("b/" + Named(kStartStamp + 2)));
  EXPECT_TRUE(tree_.Exists("second/" + Named(kStartStamp)));
}

TEST_F(StartTest, IntervalFromTheSweeperSection) {
  WriteConfig("kestrup.inputs:\n- paths: ['" + tree_.root() +
              "/a/*.log']\nsweeper:\n  unit: hour\n  offset: 6\n");
  // Now is kStartStamp + 24h + 1s: with a 6-hour interval a name 6h+1s older than now goes, 6h
  // stays.
  std::int64_t now = kStartStamp + 24 * 3600 + 1;
  tree_.Write("a/" + Named(now - 6 * 3600 - 1));
  tree_.Write("a/" + Named(now - 6 * 3600));
  SweeperHandle handle = Start(Options());
  ASSERT_NE(handle.jobs(), nullptr);
  // The interval is checked as read from the file, the names below as applied: an age of exactly
  // six hours is not more than six and stays.
  EXPECT_EQ(handle.jobs()->remove_interval, 6);
  EXPECT_FALSE(tree_.Exists("a/" + Named(now - 6 * 3600 - 1)));
  EXPECT_TRUE(tree_.Exists("a/" + Named(now - 6 * 3600)));
}

TEST_F(StartTest, ScheduledRunsSweepAgain) {
  WriteConfig("kestrup.inputs:\n- paths: ['" + tree_.root() + "/a/*.log']\n");
  StartOptions o = Options();
  // Each run falls due a millisecond after the time passed in, so the test need not wait for a
  // full hour.
  o.schedule = [](Clock::time_point now) { return now + std::chrono::milliseconds(1); };
  SweeperHandle handle = Start(std::move(o));
  // A file that appears after the first sweep is taken by a later run.
  tree_.Write("a/" + Named(kStartStamp));
  EXPECT_TRUE(console_.WaitFor(tree_.Path("a/") + Named(kStartStamp) + " removed"));
  // Cancels the runs before the checks end, while the fixture is still whole.
  handle.Reset();
  EXPECT_FALSE(handle.scheduled());
}

TEST_F(StartTest, UnreadableConfigurationIsFatal) {
  struct Case {
    const char* name;
    std::function<void(TempTree&)> setup;
    std::string want;  // after "Error reading config file: "
  };
  const std::string file = tree_.Path("kestrup.yml");
  // The expected texts come from three sources: the system calls, the YAML parser and the check
  // for `paths`.
  const Case cases[] = {
      {"missing", [](TempTree&) {}, "open " + file + ": No such file or directory"},
      {"a directory", [](TempTree& t) { t.MkDir("kestrup.yml"); },
       "read " + file + ": Is a directory"},
      {"bad yaml", [](TempTree& t) { t.Write("kestrup.yml", "kestrup: [\n"); },
       "yaml: line 2: did not find expected node content"},
      {"no paths", [](TempTree& t) { t.Write("kestrup.yml", "kestrup.inputs: [{type: log}]\n"); },
       "kestrup key not found in config"},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // The previous case may have left a file or a directory under this name, and remove_all clears
    // both; the error code keeps a failure from throwing.
    std::filesystem::remove_all(file, ec);
    c.setup(tree_);
    fatal_.clear();
    SweeperHandle handle = Start(Options());
    EXPECT_FALSE(handle.scheduled()) << c.name;
    // Comparing the whole list also shows that the handler ran exactly once.
    EXPECT_EQ(fatal_, std::vector<std::string>{"Error reading config file: " + c.want}) << c.name;
  }
}

TEST(StartDeathTest, MissingConfigurationEndsTheProcessWithStatusOne) {
  TempTree tree;
  // `fatal` stays empty here, which selects the branch that prints the message and exits.
  StartOptions o;
  o.working_dir = tree.root();
  // The message goes to standard output; the child sends that to standard error, where it is
  // matched, and must end with status 1 rather than report success.
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        Start(std::move(o));
      },
      ::testing::ExitedWithCode(1),
      "^Error reading config file: open .*/kestrup.yml: No such file or directory$");
}

}  // namespace
}  // namespace vornhttp::sweeper
