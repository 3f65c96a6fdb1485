/*
 * Tests the runner list together with the pieces it relies on: error combining, content hashing,
 * factory choice and the reload registry. The fixture pairs a RunnerList with a fake factory whose
 * Journal records which runners were created and which are live. Because Reload stops runners in
 * the background, the fixture's tests wait for the live set instead of reading it once. The two
 * tests on stopping bring their own runners, which block in Stop until another thread acts, and
 * bound each wait with a timeout.
 */
#include "libtorva/cfgfile/list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "libtorva/cfgfile/reload_factory.h"
#include "libtorva/cfgfile/reload_hash.h"
#include "libtorva/cfgfile/reload_registry.h"
#include "libtorva/cfgfile/reload_testing.h"

namespace torva::cfgfile {
namespace {

using testing::FakeFactory;
using testing::Journal;
using testing::Yaml;

// Parses the list under a key "l" so that its elements can be fetched by index as subtrees. If the
// count cannot be read, the result is empty; no element carries meta.
std::vector<ConfigWithMeta> Wanted(const std::string& yaml_list) {
  cfg::Config list = Yaml("{l: " + yaml_list + "}");
  std::vector<ConfigWithMeta> out;
  auto n = list.CountField("l");
  for (int i = 0; n.ok() && i < *n; ++i) out.push_back({*list.Child("l", i), nullptr});
  return out;
}

class RunnerListTest : public ::testing::Test {
 protected:
  // Must be declared before list_, whose initializer passes it to the factory.
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  RunnerList list_{"test", std::make_shared<FakeFactory>(journal_), nullptr};
};

// One list carried through a sequence of wanted lists: after each step exactly the expected
// runners run, and no runner that should have been left alone was created again.
TEST_F(RunnerListTest, FollowsTheWantedList) {
  // The live entries are labels of the form name:v, with 0 where the subtree has no v. Other
  // fields, such as x, do not show in the label.
  struct Step {
    const char* what;
    const char* wanted;
    std::vector<std::string> live;
  } steps[] = {
      {"first list", "[{name: a}, {name: b, x: [1, 2]}]", {"a:0", "b:0"}},
      {"subtrees and keys reordered", "[{x: [1, 2], name: b}, {name: a}]", {"a:0", "b:0"}},
      {"one value changed", "[{name: a, v: two}, {name: b, x: [1, 2]}]", {"a:two", "b:0"}},
      {"list order inside a subtree matters",
       "[{name: a, v: two}, {name: b, x: [2, 1]}]",
       {"a:two", "b:0"}},
      {"a subtree listed twice", "[{name: a, v: two}, {name: a, v: two}]", {"a:two"}},
      {"switched off", "[{name: a, v: two, enabled: false}, {name: c}]", {"c:0"}},
      {"nothing wanted", "[]", {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_TRUE(list_.Reload(Wanted(s.wanted)).ok());
    // Waits, because a runner dropped by this step may still be stopping when Reload returns.
    EXPECT_TRUE(journal_->WaitLive(s.live)) << "live: " << journal_->Live().size();
  }
  // a:0 ran through the reorder untouched; b:0 was restarted once, for its reordered list.
  EXPECT_EQ(journal_->Creates("a:0"), 1);
  // Both orders of x carry the label b:0, so the live set cannot show the restart; the number of
  // creations can, once for [1, 2] and once for [2, 1].
  EXPECT_EQ(journal_->Creates("b:0"), 2);
  EXPECT_EQ(journal_->Creates("a:two"), 1);
}

TEST_F(RunnerListTest, HasKnowsRunningSubtreesByContent) {
  ASSERT_TRUE(list_.Reload(Wanted("[{name: a, x: 1}]")).ok());
  // The keys are in another order than in the loaded subtree, yet the hash must be the same; a
  // changed value in the next line must not match.
  EXPECT_TRUE(list_.Has(*HashConfig(Yaml("{x: 1, name: a}"))));
  EXPECT_FALSE(list_.Has(*HashConfig(Yaml("{x: 2, name: a}"))));
}

TEST_F(RunnerListTest, FailuresAreCombinedAndTheRestStillApplies) {
  platform::Status st = list_.Reload(
      Wanted("[{name: a}, {name: b, fail: true}, {name: c, path: '${missing.setting}'}]"));
  EXPECT_TRUE(journal_->WaitLive({"a:0"}));
  ASSERT_FALSE(st.ok());
  // rfind with position 0 looks at the start of the text alone, so this checks a prefix.
  EXPECT_EQ(st.message().rfind("2 errors: ", 0), 0u) << st.message();
  EXPECT_NE(st.message().find("Error creating runner from config: cannot create b:0"),
            std::string::npos)
      << st.message();
  EXPECT_NE(st.message().find("Unable to hash given config: "), std::string::npos) << st.message();

  // A subtree whose runner could not be created is not running, so the next pass tries again.
  st = list_.Reload(Wanted("[{name: a}, {name: b, fail: true}]"));
  // The runner for a is already running and adds nothing, so the failed retry of b is the sole
  // error.
  EXPECT_EQ(st.message(), "1 error: Error creating runner from config: cannot create b:0");
}

TEST_F(RunnerListTest, StopEndsAllRunnersInParallel) {
  // Each runner's Stop returns only once both have begun stopping, so stopping one after the
  // other would run into the timeout.
  auto both = std::make_shared<std::latch>(2);
  std::atomic<int> met{0};
  struct MeetingRunner : Runner {
    std::shared_ptr<std::latch> both;
    std::atomic<int>* met;
    void Start() override {}
    void Stop() override {
      both->count_down();
      // Polling against a deadline, not a plain wait on the latch, turns sequential stopping into
      // a failed expectation instead of a hang.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!both->try_wait() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      if (both->try_wait()) ++*met;
    }
    std::string String() const override { return "meeting"; }
  };
  struct Factory : RunnerFactory {
    std::shared_ptr<std::latch> both;
    std::atomic<int>* met;
    platform::Result<std::unique_ptr<Runner>> Create(
        std::shared_ptr<publisher::PipelineConnector>, const cfg::Config&,
        std::shared_ptr<publisher::DynamicFields>) const override {
      auto r = std::make_unique<MeetingRunner>();
      r->both = both;
      r->met = met;
      return std::unique_ptr<Runner>(std::move(r));
    }
    platform::Status CheckConfig(const cfg::Config&) const override { return {}; }
  };
  auto factory = std::make_shared<Factory>();
  factory->both = both;
  factory->met = &met;
  RunnerList list("test", factory, nullptr);
  // The two subtrees must differ; equal ones would share a hash and give a single runner, and the
  // latch would never reach zero.
  ASSERT_TRUE(list.Reload(Wanted("[{k: 1}, {k: 2}]")).ok());
  list.Stop();
  EXPECT_EQ(met.load(), 2);
  EXPECT_TRUE(list.Hashes().empty());
}

// Reload hands removed runners to background stops and does not wait for them; Stop does, so
// nothing a list started is still running once Stop returns.
TEST_F(RunnerListTest, StopWaitsForStopsThatReloadBegan) {
  // The flags are guarded by mu: entered says that the runner's Stop has begun, open lets it go
  // on, and done is set just before it ends.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false, entered = false, done = false;
  };
  auto gate = std::make_shared<Gate>();
  struct SlowRunner : Runner {
    std::shared_ptr<Gate> g;
    void Start() override {}
    void Stop() override {
      std::unique_lock lock(g->mu);
      g->entered = true;
      g->cv.notify_all();
      // Waiting releases the mutex, so the test can look at the flags while Stop is held here. The
      // timeout keeps a failing test from blocking forever.
      g->cv.wait_for(lock, std::chrono::seconds(10), [&] { return g->open; });
      g->done = true;
    }
    std::string String() const override { return "slow"; }
  };
  struct Factory : RunnerFactory {
    std::shared_ptr<Gate> g;
    platform::Result<std::unique_ptr<Runner>> Create(
        std::shared_ptr<publisher::PipelineConnector>, const cfg::Config&,
        std::shared_ptr<publisher::DynamicFields>) const override {
      auto r = std::make_unique<SlowRunner>();
      r->g = g;
      return std::unique_ptr<Runner>(std::move(r));
    }
    platform::Status CheckConfig(const cfg::Config&) const override { return {}; }
  };
  auto factory = std::make_shared<Factory>();
  factory->g = gate;
  RunnerList list("test", factory, nullptr);
  ASSERT_TRUE(list.Reload(Wanted("[{k: 1}]")).ok());
  ASSERT_TRUE(list.Reload(Wanted("[]")).ok());  // returns while the stop is held at the gate
  {
    std::unique_lock lock(gate->mu);
    // Proves that the background stop has really started before the test goes on; without this,
    // done being false would say nothing.
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->entered; }));
    EXPECT_FALSE(gate->done);
  }
  bool done_when_stop_returned = false;
  // Runs on its own thread because Stop is expected to block until the gate opens, and it is this
  // test that opens the gate.
  std::thread stopper([&] {
    list.Stop();
    std::lock_guard lock(gate->mu);
    done_when_stop_returned = gate->done;
  });
  {
    std::lock_guard lock(gate->mu);
    // It does not matter whether the stopper has reached its wait by now: in either order, Stop
    // may not return before done is set.
    gate->open = true;
    gate->cv.notify_all();
  }
  // The join also makes the plain bool written by the stopper readable here without a lock.
  stopper.join();
  EXPECT_TRUE(done_when_stop_returned);
}

TEST(CombineErrorsTest, CountsAndJoins) {
  EXPECT_TRUE(CombineErrors({platform::Status::OK()}).ok());
  EXPECT_EQ(CombineErrors({platform::Status::Error("x")}).message(), "1 error: x");
  // The OK entry in the middle is left out of both the count and the joined text, so three
  // statuses give "2 errors".
  EXPECT_EQ(CombineErrors({platform::Status::Error("x"), platform::Status::OK(),
                           platform::Status::Error("y")})
                .message(),
            "2 errors: x; y");
}

TEST(HashConfigTest, EqualContentHashesEqual) {
  // The unequal pairs guard against typical mix-ups: number against string or float, null against
  // a missing key, an empty map against an empty list. [ab, c] and [a, bc] both join to "abc", so
  // the boundaries between elements must count too.
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"{a: 1, b: {c: x, d: y}}", "{b: {d: y, c: x}, a: 1}", true},
      {"{a: [1, 2]}", "{a: [2, 1]}", false},
      {"{a: 1}", "{a: 2}", false},
      {"{a: 1}", "{a: '1'}", false},
      {"{a: 1}", "{a: 1.0}", false},
      {"{a: x}", "{b: x}", false},
      {"{a: [ab, c]}", "{a: [a, bc]}", false},
      {"{a: null}", "{}", false},
      {"{a: {}}", "{a: []}", false},
  };
  for (const Case& c : cases) {
    auto a = HashConfig(Yaml(c.a));
    auto b = HashConfig(Yaml(c.b));
    ASSERT_TRUE(a.ok() && b.ok()) << c.a;
    EXPECT_EQ(*a == *b, c.equal) << c.a << " vs " << c.b;
  }
  // A non-negative integer is one number whether it was read signed or unsigned.
  EXPECT_EQ(HashValue(cfg::Value(int64_t{7})), HashValue(cfg::Value(uint64_t{7})));
  // A reference that cannot be resolved makes hashing fail; it is not hashed as plain text.
  EXPECT_FALSE(HashConfig(Yaml("{a: '${nowhere}'}")).ok());
}

TEST(MultiplexedFactoryTest, FirstMatchingFactoryDecides) {
  auto modules = std::make_shared<Journal>();
  auto inputs = std::make_shared<Journal>();
  // Order matters: the default entry would also accept a config with a module field, so it has to
  // come after the more specific one.
  MultiplexedFactory mux({MatchHasField("module", std::make_shared<FakeFactory>(modules)),
                          MatchDefault(std::make_shared<FakeFactory>(inputs))});
  ASSERT_TRUE(mux.Create(nullptr, Yaml("{module: m, name: x}"), nullptr).ok());
  ASSERT_TRUE(mux.Create(nullptr, Yaml("{name: w}"), nullptr).ok());
  EXPECT_EQ(modules->Creates("x:0"), 1);
  EXPECT_EQ(inputs->Creates("w:0"), 1);
  EXPECT_EQ(modules->Creates("w:0"), 0);
  // The text comes from the fake factory, which shows that CheckConfig is handed on to the chosen
  // factory just as Create is.
  EXPECT_EQ(mux.CheckConfig(Yaml("{module: m, name: z, bad: true}")).message(), "rejected z:0");

  // Without a default entry, a config that has no module field matches nothing, and both calls
  // report the same message.
  MultiplexedFactory only_modules(
      {MatchHasField("module", std::make_shared<FakeFactory>(modules))});
  const std::string no_match = "config does not match accepted configurations";
  EXPECT_EQ(only_modules.Create(nullptr, Yaml("{name: w}"), nullptr).status().message(), no_match);
  EXPECT_EQ(only_modules.CheckConfig(Yaml("{name: w}")).message(), no_match);
}

TEST(ReloadRegistryTest, OneNameOneEntry) {
  ReloadRegistry r;
  // Returns a recognizable error so that the check below can tell that the registered function was
  // really reached.
  auto single = std::make_shared<ReloadableFunc>(
      [](const ConfigWithMeta&) { return platform::Status::Error("called"); });
  // The journal may be null because this list is never reloaded, so the factory is not asked for a
  // runner.
  auto list = std::make_shared<RunnerList>("l", std::make_shared<FakeFactory>(nullptr), nullptr);
  EXPECT_EQ(r.Register("output", nullptr).message(), "got a nil object");
  EXPECT_EQ(r.RegisterList("inputs", nullptr).message(), "got a nil object");
  ASSERT_TRUE(r.Register("output", single).ok());
  ASSERT_TRUE(r.RegisterList("inputs", list).ok());
  // Single entries and lists share one set of names, so a name taken by either kind is refused for
  // the other.
  EXPECT_EQ(r.Register("inputs", single).message(), "inputs is already registered");
  EXPECT_EQ(r.RegisterList("output", list).message(), "output is already registered");
  EXPECT_EQ(r.Get("output")->Reload({}).message(), "called");
  EXPECT_EQ(r.GetList("inputs"), list);
  // The name exists, but as a list, so asking for a single entry gives null.
  EXPECT_EQ(r.Get("inputs"), nullptr);
}

}  // namespace
}  // namespace torva::cfgfile
