/*
 * Drives the runner through a fake input type, registered in a local type registry, whose calls
 * are counted in an object shared with the test. New turns a YAML snippet into a runner. The tests
 * then start and stop that runner and compare the counts of Run, Stop and Wait, which tells
 * periodic scanning from run-once mode. Because the runner may call the input from another thread,
 * the counters are changed under one mutex, and each change wakes whoever waits on the condition
 * variable.
 */
#include "kestrup/input/runner.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace kestrup::input {
namespace {

// Records what the runner does with it.
struct Calls {
  // Guards the three counters. wait_needs_stop and ctx are written without it, so they must be set
  // before the runner is started.
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0, stops = 0, waits = 0;
  // Wait returns only after Stop, as an input whose harvesters never reach their end.
  bool wait_needs_stop = false;
  Context ctx;
  // Returns false if the n-th run has not come within ten seconds, so a runner that does not scan
  // fails the test instead of hanging it.
  bool WaitRuns(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return runs >= n; });
  }
};

class FakeInput : public Input {
 public:
  explicit FakeInput(std::shared_ptr<Calls> c) : c_(std::move(c)) {}
  void Run() override { Bump(c_->runs); }
  void Stop() override { Bump(c_->stops); }
  void Wait() override {
    // Counted before the lock below is taken, because Bump locks the same non-recursive mutex.
    Bump(c_->waits);
    std::unique_lock lock(c_->mu);
    // With wait_needs_stop false the predicate holds at once. Otherwise the call blocks until Stop
    // has raised stops, and it is the notification in Bump that wakes it.
    c_->cv.wait(lock, [this] { return !c_->wait_needs_stop || c_->stops > 0; });
  }

 private:
  // The argument must be one of the counters in Calls, since only those are covered by the lock
  // taken here.
  void Bump(int& n) {
    std::lock_guard lock(c_->mu);
    ++n;
    c_->cv.notify_all();
  }
  std::shared_ptr<Calls> c_;
};

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls_ = std::make_shared<Calls>();
    ASSERT_TRUE(
        types_
            .Register("fake",
                      [c = calls_](const torva::cfg::Config&, std::shared_ptr<channel::Connector>,
                                   const Context& ctx) -> platform::Result<std::unique_ptr<Input>> {
                        // Kept so that the tests can inspect the stop tokens the runner passed to
                        // the factory.
                        c->ctx = ctx;
                        return std::unique_ptr<Input>(std::make_unique<FakeInput>(c));
                      })
            .ok());
    ASSERT_TRUE(types_
                    .Register("broken",
                              [](const torva::cfg::Config&, std::shared_ptr<channel::Connector>,
                                 const Context&) -> platform::Result<std::unique_ptr<Input>> {
                                // A text of its own lets CreationErrors tell a factory that failed
                                // from a type that was not found.
                                return platform::Status::Error("cannot build");
                              })
                    .ok());
  }
  // Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
  // that returns a result.
  platform::Result<std::unique_ptr<Runner>> New(const char* yaml) {
    auto c = torva::cfg::NewConfigFrom(yaml);
    EXPECT_TRUE(c.ok());
    return Runner::New(*c, nullptr, torva_done_.get_token(), {}, nullptr, types_);
  }
  TypeRegistry types_;
  std::shared_ptr<Calls> calls_;
  // Plays the agent's side of shutdown: runners get only its token, and a test requests the stop
  // here.
  std::stop_source torva_done_;
};

TEST_F(RunnerTest, RegistrationErrors) {
  Factory f = [](const torva::cfg::Config&, std::shared_ptr<channel::Connector>,
                 const Context&) -> platform::Result<std::unique_ptr<Input>> {
    return platform::Status::Error("x");
  };
  EXPECT_EQ(types_.Register("", f).message(), "Error registering input: name cannot be empty");
  EXPECT_EQ(types_.Register("x", nullptr).message(),
            "Error registering input 'x': factory cannot be empty");
  EXPECT_EQ(types_.Register("fake", f).message(),
            "Error registering input 'fake': already registered");
  // The refused duplicate has not removed the factory registered in SetUp, while "x", refused for
  // its null factory, left no entry behind.
  EXPECT_NE(types_.Find("fake"), nullptr);
  EXPECT_EQ(types_.Find("x"), nullptr);
}

TEST_F(RunnerTest, CreationErrors) {
  struct Case {
    const char* yaml;
    const char* error_prefix;
  } cases[] = {
      {"type: nope", "Error creating input. No such input type exist: 'nope'"},
      {"{}", "Error creating input. No such input type exist: 'log'"},  // the default type
      {"{type: fake, scan_frequency: 0}", ""},
      {"{type: fake, scan_frequency: -1s}", ""},
      {"type: broken", "cannot build"},
  };
  for (const Case& c : cases) {
    auto r = New(c.yaml);
    ASSERT_FALSE(r.ok()) << c.yaml;
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the message begins with the prefix.
    EXPECT_EQ(r.status().message().rfind(c.error_prefix, 0), 0u) << r.status().message();
  }
  // The "broken" factory always fails, so success here shows that input_type takes precedence over
  // type when both are given.
  auto deprecated = New("{type: broken, input_type: fake}");
  ASSERT_TRUE(deprecated.ok()) << deprecated.status().message();
  EXPECT_EQ((*deprecated)->String(), "input [type=fake]");
}

TEST_F(RunnerTest, ScansPeriodicallyUntilStopped) {
  auto r = New("{type: fake, scan_frequency: 10ms}");
  ASSERT_TRUE(r.ok()) << r.status().message();
  // A default-constructed token would report false, so this shows that the token of torva_done_
  // reached the input.
  EXPECT_TRUE(calls_->ctx.torva_done.stop_possible());
  EXPECT_FALSE(calls_->ctx.done.stop_requested());
  (*r)->Start();
  EXPECT_TRUE(calls_->WaitRuns(3));
  (*r)->Stop();
  EXPECT_TRUE(calls_->ctx.done.stop_requested());
  // Held across the second Stop below. That call must not reach the input again, since FakeInput
  // would try to lock this mutex once more on the same thread.
  std::lock_guard lock(calls_->mu);
  EXPECT_EQ(calls_->stops, 1);
  EXPECT_EQ(calls_->waits, 0);
  int runs = calls_->runs;
  (*r)->Stop();
  EXPECT_EQ(calls_->runs, runs);
}

TEST_F(RunnerTest, RunOnceMakesOnePassAndWaits) {
  auto r = New("{type: fake, scan_frequency: 1ms}");
  ASSERT_TRUE(r.ok());
  (*r)->once = true;
  (*r)->Start();
  {
    std::lock_guard lock(calls_->mu);
    EXPECT_EQ(calls_->runs, 1);  // Start returned after the first pass
  }
  (*r)->Stop();
  std::lock_guard lock(calls_->mu);
  EXPECT_EQ(calls_->runs, 1);
  // In run-once mode Stop lets the input finish, so Wait is called and the input's own Stop is
  // not. With a scan every 1 ms, a runner that kept scanning would soon exceed one run.
  EXPECT_EQ(calls_->waits, 1);
  EXPECT_EQ(calls_->stops, 0);
}

// A stop request of the agent during a run-once pass stops the input instead of waiting for it.
TEST_F(RunnerTest, RunOnceIsCutShortByTheAgentsStopRequest) {
  // From here on FakeInput::Wait can end only through FakeInput::Stop, so the runner's Stop
  // returns in this test only if it also stops the input.
  calls_->wait_needs_stop = true;
  auto r = New("{type: fake, scan_frequency: 1ms}");
  ASSERT_TRUE(r.ok());
  (*r)->once = true;
  (*r)->Start();
  torva_done_.request_stop();
  // Runs on another thread so that the assertion below can limit how long it waits for the result.
  auto stopped = std::async(std::launch::async, [&] { (*r)->Stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::lock_guard lock(calls_->mu);
  EXPECT_EQ(calls_->stops, 1);
  EXPECT_EQ(calls_->waits, 1);
}

TEST_F(RunnerTest, FactoryHandsOverRegistrarStatesAndChecksConfig) {
  std::stop_source done;
  // The connector is null, which is enough here because the fake factory ignores that argument.
  RunnerFactory factory([](auto) { return std::shared_ptr<channel::Connector>(); }, nullptr,
                        done.get_token(), types_);
  auto ok = torva::cfg::NewConfigFrom("type: fake");
  auto bad = torva::cfg::NewConfigFrom("type: other");
  EXPECT_TRUE(factory.CheckConfig(*ok).ok());
  EXPECT_FALSE(factory.CheckConfig(*bad).ok());
  auto r = factory.Create(nullptr, *ok);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(calls_->ctx.states.empty());
}

}  // namespace
}  // namespace kestrup::input
