/*
 * Tests the list of processors from YAML text to the event that comes out, and also the registry
 * and the configuration checks on their own. Three small processors (one leaves a trail, one
 * drops, one fails) are registered in a registry that belongs to the fixture, and lists are built
 * from it through NewFromConfig. The tests then compare the list's text, the trail left in the
 * event, the run count and the exact error messages. Conditions and branches get no test double:
 * they run the real code, reached through `when` and `if`.
 */
#include "libtorva/processors/processors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "libtorva/processors/checks.h"
#include "libtorva/processors/conditional.h"
#include "libtorva/processors/registry.h"

namespace torva::processors {
namespace {

using common::MapStr;
using common::Value;

// Appends its `name` setting to the list at "trail" and counts its runs: shows which processors
// ran, and in which order.
class TrailProcessor : public Processor {
 public:
  TrailProcessor(std::string name, std::shared_ptr<std::atomic<int>> runs)
      : name_(std::move(name)), runs_(std::move(runs)) {}
  // Counts the run even if the event is later dropped, which is what lets a test see runs whose
  // trail is lost with the event.
  RunResult Run(torva::Event event) override {
    runs_->fetch_add(1);
    common::AddTagsWithKey(&event.fields, "trail", {name_}).message();
    return RunResult{std::move(event), platform::Status::OK()};
  }
  std::string String() const override { return "trail=" + name_; }

 private:
  std::string name_;
  // Shared with the fixture and with each other trail processor it registers, so the count is a
  // total over all the lists a test builds.
  std::shared_ptr<std::atomic<int>> runs_;
};

// Returns no event together with an OK status, the pair that the list treats as a drop and not as
// a failure.
class DropProcessor : public Processor {
 public:
  RunResult Run(torva::Event) override { return RunResult{std::nullopt, platform::Status::OK()}; }
  std::string String() const override { return "drop"; }
};

// Returns the event along with the error, after marking it with "failed", so a test can tell that
// the event handed back is the one this processor changed.
class FailProcessor : public Processor {
 public:
  RunResult Run(torva::Event event) override {
    event.fields.Put("failed", Value(true)).value();
    return RunResult{std::move(event), platform::Status::Error("boom")};
  }
  std::string String() const override { return "fail"; }
};

// Uses its own registry and not the global one. The error texts that list the valid actions as
// "drop, fail, trail" depend on exactly these three being registered.
class ProcessorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runs_ = std::make_shared<std::atomic<int>>(0);
    // A local copy, since a lambda can't capture a member by itself. The constructor then shares
    // the counter and needs no pointer to the fixture.
    auto runs = runs_;
    ASSERT_TRUE(
        registry_
            .Register(
                "trail",
                ConfigChecked(
                    [runs](const cfg::Config& c) -> platform::Result<std::shared_ptr<Processor>> {
                      SKARVEL_ASSIGN_OR_RETURN(std::string name, c.String("name"));
                      return std::shared_ptr<Processor>(
                          std::make_shared<TrailProcessor>(name, runs));
                    },
                    {RequireFields({"name"}), AllowedFields({"name", "when"})}))
            .ok());
    ASSERT_TRUE(
        registry_
            .Register("drop",
                      [](const cfg::Config&) -> platform::Result<std::shared_ptr<Processor>> {
                        return std::shared_ptr<Processor>(std::make_shared<DropProcessor>());
                      })
            .ok());
    ASSERT_TRUE(
        registry_
            .Register("fail",
                      [](const cfg::Config&) -> platform::Result<std::shared_ptr<Processor>> {
                        return std::shared_ptr<Processor>(std::make_shared<FailProcessor>());
                      })
            .ok());
  }

  // Parses a whole document and takes its `processors` child, so the settings know their path and
  // errors can name places such as 'processors.0.trail'.
  platform::Result<std::unique_ptr<Processors>> Build(const std::string& yaml) {
    auto config = cfg::NewConfigFrom(yaml);
    EXPECT_TRUE(config.ok()) << config.status().message();
    // EXPECT_TRUE only records the failure, so the function still has to leave before `config` is
    // used.
    if (!config.ok()) return config.status();
    auto list = config->Child("processors");
    if (!list.ok()) return list.status();
    return NewFromConfig(*list, registry_);
  }

  // For lists that should build. A failure is recorded with its YAML and gives null, so callers
  // test the pointer before they use it.
  std::unique_ptr<Processors> MustBuild(const std::string& yaml) {
    auto p = Build(yaml);
    EXPECT_TRUE(p.ok()) << yaml << ": " << p.status().message();
    return p.ok() ? std::move(p).value() : nullptr;
  }

  static torva::Event Event(MapStr fields) {
    torva::Event e;
    e.fields = std::move(fields);
    return e;
  }

  // An event that no trail processor touched has no "trail" key and gives an empty vector, so it
  // compares equal to an expected `{}`.
  static std::vector<std::string> Trail(const torva::Event& e) {
    std::vector<std::string> out;
    auto v = e.fields.GetValue("trail");
    if (!v.ok()) return out;
    // Dereferences without checks: it relies on "trail" being a list of strings, as TrailProcessor
    // writes it. Test fields must not use that key for anything else.
    for (const Value& item : *(*v)->AsList()) out.push_back(*item.AsString());
    return out;
  }

  Registry registry_;
  std::shared_ptr<std::atomic<int>> runs_;
};

// Each case checks the list's text before it runs anything, so the text of a condition or branch
// is covered even when the event doesn't meet it. No case may return an error, and a drop counts
// as success.
TEST_F(ProcessorsTest, RunsInOrderWithConditions) {
  struct Case {
    std::string yaml;
    MapStr fields;
    std::vector<std::string> trail;
    bool dropped;
    std::string text;
  };
  // For dropped cases `trail` is not compared, as there is no event left to read it from. An
  // example of a skipped processor: `drop` with `has_fields: [x]` on an event without x lets the
  // event pass, so "b" runs and the trail is {"b"}. When an `if` fails and there is no `else`, the
  // event goes on unchanged to the next processor, here "z".
  const std::vector<Case> cases = {
      {"processors: [{trail: {name: a}}, {trail: {name: b}}]",
       {},
       {"a", "b"},
       false,
       "trail=a, trail=b"},
      {"processors: []", {}, {}, false, ""},
      {"processors: [{trail: {name: a, when: {equals: {x: 1}}}}]",
       {{"x", Value(int64_t{2})}},
       {},
       false,
       "trail=a, condition=equals: x=1"},
      {"processors: [{trail: {name: a, when: {equals: {x: 1}}}}]",
       {{"x", Value(int64_t{1})}},
       {"a"},
       false,
       "trail=a, condition=equals: x=1"},
      {"processors: [{trail: {name: a}}, {drop: {}}, {trail: {name: c}}]",
       {},
       {},
       true,
       "trail=a, drop, trail=c"},
      {"processors: [{drop: {when: {has_fields: [x]}}}, {trail: {name: b}}]",
       {},
       {"b"},
       false,
       "drop, condition=has_fields: [x], trail=b"},
      {"processors: [{drop: }, {trail: {name: b}}]", {}, {}, true, "drop, trail=b"},
      // if/then/else, with branches written as a single map or as lists.
      {"processors: [{if: {has_fields: [x]}, then: {trail: {name: t}}, else: [{trail: {name: "
       "e}}]}]",
       {{"x", Value(int64_t{1})}},
       {"t"},
       false,
       "if has_fields: [x] then trail=t else trail=e"},
      {"processors: [{if: {has_fields: [x]}, then: [{trail: {name: t}}], else: {trail: {name: "
       "e}}}]",
       {},
       {"e"},
       false,
       "if has_fields: [x] then trail=t else trail=e"},
      {"processors: [{if: {has_fields: [x]}, then: [{trail: {name: t}}, {trail: {name: u}}]}, "
       "{trail: {name: z}}]",
       {},
       {"z"},
       false,
       "if has_fields: [x] then trail=t, trail=u, trail=z"},
      // A `when` beside `if` has no effect.
      {"processors: [{if: {has_fields: [x]}, then: {trail: {name: t}}, when: {has_fields: [q]}}]",
       {{"x", Value(int64_t{1})}},
       {"t"},
       false,
       "if has_fields: [x] then trail=t"},
  };
  for (const Case& c : cases) {
    auto list = MustBuild(c.yaml);
    // MustBuild has already recorded the failure, so the remaining cases can still run.
    if (!list) continue;
    EXPECT_EQ(list->String(), c.text) << c.yaml;
    RunResult r = list->Run(Event(c.fields));
    EXPECT_TRUE(r.error.ok()) << c.yaml << ": " << r.error.message();
    ASSERT_EQ(r.event.has_value(), !c.dropped) << c.yaml;
    if (r.event) {
      EXPECT_EQ(Trail(*r.event), c.trail) << c.yaml;
    }
  }
}

// Shows the two ways a list ends early. A drop gives neither event nor error, while a failure
// gives both the wrapped error and the event as the failing processor left it.
TEST_F(ProcessorsTest, DropAndErrorStopTheList) {
  auto dropped = MustBuild("processors: [{trail: {name: a}}, {drop: {}}, {trail: {name: c}}]");
  ASSERT_NE(dropped, nullptr);
  RunResult r = dropped->Run(Event({}));
  EXPECT_FALSE(r.event.has_value());
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(runs_->load(), 1);  // the third processor never ran

  auto failing = MustBuild("processors: [{trail: {name: a}}, {fail: {}}, {trail: {name: c}}]");
  ASSERT_NE(failing, nullptr);
  r = failing->Run(Event({}));
  EXPECT_EQ(r.error.message(), "failed applying processor fail: boom");
  ASSERT_TRUE(r.event.has_value());
  // Only "a" is in the trail: the event had passed the first processor, and the one after `fail`
  // never saw it.
  EXPECT_EQ(Trail(*r.event), std::vector<std::string>{"a"});
  EXPECT_TRUE(r.event->fields.HasKey("failed").value());

  // An error inside a branch reaches the enclosing list wrapped by both levels.
  auto nested = MustBuild("processors: [{if: {not: {has_fields: [x]}}, then: [{fail: {}}]}]");
  ASSERT_NE(nested, nullptr);
  // The event has no x, so the negated condition holds and the branch with `fail` is taken.
  r = nested->Run(Event({}));
  EXPECT_EQ(r.error.message(),
            "failed applying processor if !has_fields: [x] then fail: failed applying processor "
            "fail: boom");
}

// Pins the full message of each configuration error, including the path or prefix added on the way
// up, so a change of wording or of the order of checks shows here.
TEST_F(ProcessorsTest, BuildErrors) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  // In the first case the keys are written as trail, drop but reported as "drop,trail". An `if`
  // with no value still selects the if/then/else builder, so its error carries that prefix, and an
  // unknown action inside a branch is looked up in the same registry and gets the prefix as well.
  const std::vector<Case> cases = {
      {"processors: [{trail: {name: a}, drop: {}}]",
       "each processor must have exactly one action, but found 2 actions (drop,trail)"},
      {"processors: [{}]", "each processor must have exactly one action, but found 0 actions ()"},
      {"processors: [{trail: {name: a}}, {nope: {}}]",
       "the processor action nope does not exist. Valid actions: drop, fail, trail"},
      {"processors: [{trail: {}}]", "missing name option in processors.0.trail"},
      {"processors: [{drop: {}}, {trail: {name: a, x: 1}}]",
       "unexpected x option in processors.1.trail"},
      {"processors: [{trail: {name: a, when: {foo: 1}}}]",
       "failed to initialize condition: missing or invalid condition"},
      {"processors: [{trail: {name: a, when: }}]",
       "failed to initialize condition: missing condition config"},
      {"processors: [{if: {has_fields: [x]}}]",
       "failed to make if/then/else processor: missing required field accessing "
       "'processors.0.then'"},
      {"processors: [{then: {drop: {}}, if: }]",
       "failed to make if/then/else processor: missing required field accessing 'processors.0.if'"},
      {"processors: [{if: {foo: 1}, then: {drop: {}}}]",
       "failed to make if/then/else processor: missing or invalid condition"},
      {"processors: [{if: {has_fields: [x]}, then: {nope: {}}}]",
       "failed to make if/then/else processor: the processor action nope does not exist. Valid "
       "actions: drop, fail, trail"},
      {"processors: [{drop: 5}]", "type mismatch accessing 'processors.0.drop'"},
  };
  for (const Case& c : cases) {
    auto list = Build(c.yaml);
    // Ends the test if a list is built after all, since there would be no error message to
    // compare.
    ASSERT_FALSE(list.ok()) << c.yaml;
    EXPECT_EQ(list.status().message(), c.error) << c.yaml;
  }
}

// A default-made Config stands for an absent `processors` key and must give an empty list, not an
// error. A dictionary in place of the array must act as a list of one.
TEST_F(ProcessorsTest, AbsentOrSingleList) {
  auto absent = NewFromConfig(cfg::Config(), registry_);
  ASSERT_TRUE(absent.ok());
  EXPECT_TRUE((*absent)->empty());
  auto single = MustBuild("processors: {trail: {name: a}}");
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(single->String(), "trail=a");
}

TEST(RegistryTest, DuplicateFails) {
  Registry r;
  auto ctor = [](const cfg::Config&) -> platform::Result<std::shared_ptr<Processor>> {
    return std::shared_ptr<Processor>(std::make_shared<DropProcessor>());
  };
  ASSERT_TRUE(r.Register("x", ctor).ok());
  platform::Status dup = r.Register("x", ctor);
  EXPECT_EQ(dup.message(), "plugin x registration fail x exists already");
  // The refused second registration must leave the first entry as it was, so the name is listed
  // once.
  EXPECT_EQ(r.Names(), std::vector<std::string>{"x"});
  EXPECT_EQ(r.Find("y"), nullptr);
}

// Calls the checks directly, so their messages lack the "in processors.0.trail" ending that
// BuildErrors expects from the same checks.
TEST(ChecksTest, Messages) {
  struct Case {
    ConfigCheck check;
    std::string yaml;
    std::string error;  // empty: passes
  };
  // With a, b and c required and only a given, just the first missing name, b, is reported. The
  // exclusive check fails both when two of its fields are set and when none is.
  const std::vector<Case> cases = {
      {RequireFields({"a", "b"}), "{a: 1, b: 2}", ""},
      {RequireFields({"a", "b", "c"}), "{a: 1}", "missing b option"},
      {AllowedFields({"a", "b"}), "{a: 1}", ""},
      {AllowedFields({"a"}), "{a: 1, z: 2}", "unexpected z option"},
      {MutuallyExclusiveRequiredFields({"p", "q"}), "{q: 1}", ""},
      {MutuallyExclusiveRequiredFields({"p", "q"}), "{p: 1, q: 2}",
       "field p and q are mutually exclusive"},
      {MutuallyExclusiveRequiredFields({"p", "q", "r"}), "{a: 1}",
       "missing option, select one from [p q r]"},
  };
  for (const Case& c : cases) {
    auto config = cfg::NewConfigFrom(c.yaml);
    ASSERT_TRUE(config.ok());
    // Passing cases compare with "", so this relies on an OK status having an empty message.
    EXPECT_EQ(c.check(*config).message(), c.error) << c.yaml;
  }
}

}  // namespace
}  // namespace torva::processors
