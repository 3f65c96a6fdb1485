/*
 * Checks that a group carries on past a member's error, ends at a drop with that member's error,
 * and prints its title and members. Each step records its name in the event's "seen" list, which
 * proves who ran and in what order. One table of cases goes through three arrangements: members
 * that hand the event over, members that work in place, and a group inside a group. A probe placed
 * last counts its calls, since after a drop no event is left to inspect.
 */
#include "libtorva/publisher/processing/group.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torva::publisher::processing {
namespace {

// Appends its name to the event's "seen" list and then does what it was told.
enum class Outcome { kPass, kFail, kDrop, kFailAndDrop };

std::shared_ptr<Processor> Step(std::string name, Outcome outcome) {
  // The name is captured by copy, because the function outlives this call inside the returned
  // processor.
  return std::make_shared<ProcessorFn>(name, [name, outcome](torva::Event e) {
    (void)common::AddTagsWithKey(&e.fields, "seen", {name});
    platform::Status err = (outcome == Outcome::kFail || outcome == Outcome::kFailAndDrop)
                               ? platform::Status::Error(name + " failed")
                               : platform::Status::OK();
    if (outcome == Outcome::kDrop || outcome == Outcome::kFailAndDrop) {
      return RunResult{std::nullopt, err};
    }
    return RunResult{std::move(e), err};
  });
}

// The same step in the form that works on the event where it lies.
class InPlaceStep final : public Processor, public processors::InPlace {
 public:
  InPlaceStep(std::string name, Outcome outcome) : name_(std::move(name)), outcome_(outcome) {}
  RunResult Run(torva::Event e) override { return processors::RunByInPlace(*this, std::move(e)); }
  bool RunInPlace(torva::Event& e, platform::Status* error) override {
    (void)common::AddTagsWithKey(&e.fields, "seen", {name_});
    *error = (outcome_ == Outcome::kFail || outcome_ == Outcome::kFailAndDrop)
                 ? platform::Status::Error(name_ + " failed")
                 : platform::Status::OK();
    // Both drop outcomes answer false; the error set above is independent of that, so a failing
    // step can still keep the event.
    return !(outcome_ == Outcome::kDrop || outcome_ == Outcome::kFailAndDrop);
  }
  std::string String() const override { return name_; }

 private:
  std::string name_;
  Outcome outcome_;
};

TEST(GroupTest, ErrorsDoNotStopTheGroupButDropsDo) {
  struct Case {
    const char* name;
    std::vector<Outcome> outcomes;
    bool kept;
    std::string error;
    std::vector<std::string> seen;  // when kept
  };
  // In the second row the error of "b" does not reach the result: the group keeps the event and
  // ends with an OK status, whose message is empty. In the last row "a" fails but keeps the event,
  // then "b" fails and drops it, so the result carries "b failed" and "c" does not run.
  const std::vector<Case> cases = {
      {"all pass", {Outcome::kPass, Outcome::kPass, Outcome::kPass}, true, "", {"a", "b", "c"}},
      {"error continues",
       {Outcome::kPass, Outcome::kFail, Outcome::kPass},
       true,
       "",
       {"a", "b", "c"}},
      {"drop stops", {Outcome::kPass, Outcome::kDrop, Outcome::kPass}, false, "", {}},
      {"drop keeps its error",
       {Outcome::kFail, Outcome::kFailAndDrop, Outcome::kPass},
       false,
       "b failed",
       {}},
  };
  const char* names[] = {"a", "b", "c"};
  // Members that hand the event over and back, members that work in place (mixed with the probe,
  // which hands over), and the group nested in another, which then runs in place itself.
  enum class Form { kHandOver, kInPlace, kNested };
  for (Form form : {Form::kHandOver, Form::kInPlace, Form::kNested}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " form " + std::to_string(static_cast<int>(form)));
      std::vector<std::shared_ptr<Processor>> members;
      // The probe captures this by reference, so the groups must not run beyond this pass of the
      // loop.
      int after_drop_calls = 0;
      for (size_t i = 0; i < c.outcomes.size(); ++i) {
        if (form == Form::kHandOver) {
          members.push_back(Step(names[i], c.outcomes[i]));
        } else {
          members.push_back(std::make_shared<InPlaceStep>(names[i], c.outcomes[i]));
        }
      }
      members.push_back(std::make_shared<ProcessorFn>("probe", [&](torva::Event e) {
        ++after_drop_calls;
        return RunResult{std::move(e), {}};
      }));
      // Both groups take their own copy of the vector, while the processors behind the pointers
      // are shared.
      auto inner = std::make_shared<Group>(logp::Logger("processors"), "t", members);
      Group g(logp::Logger("processors"), "outer",
              form == Form::kNested ? std::vector<std::shared_ptr<Processor>>{inner} : members);
      torva::Event e;
      e.fields.Set("message", "x");
      RunResult r = g.Run(std::move(e));
      EXPECT_EQ(r.event.has_value(), c.kept);
      EXPECT_EQ(r.error.message(), c.error);
      // The probe stands behind the three steps, so one call means that the whole list was run.
      EXPECT_EQ(after_drop_calls, c.kept ? 1 : 0);
      if (c.kept) {
        EXPECT_EQ(*r.event->fields.Find("seen"), common::Value::Strings(c.seen));
      }
    }
  }
}

TEST(GroupTest, StringNamesTitleAndMembersAndSkipsNullMembers) {
  // The null sits between two real members, so a skipped entry that still left its separator would
  // show up in the text.
  std::vector<std::shared_ptr<Processor>> members = {Step("a", Outcome::kPass), nullptr,
                                                     Step("b", Outcome::kPass)};
  EXPECT_EQ(Group(logp::Logger(), "global", members).String(), "global{a, b}");
  EXPECT_EQ(Group(logp::Logger(), "", members).String(), "a, b");
  EXPECT_EQ(Group(logp::Logger(), "global", members).All().size(), 2u);
  // A title keeps its braces even around no members, whereas an empty title gives the bare member
  // list.
  EXPECT_EQ(Group(logp::Logger(), "empty", {}).String(), "empty{}");
}

}  // namespace
}  // namespace torva::publisher::processing
