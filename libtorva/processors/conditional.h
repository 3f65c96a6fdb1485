// The conditional forms of processors: the `when` wrapper every registered action gets, and the
// if/then/else processor.
#pragma once

#include <memory>
#include <string>

#include "libtorva/cfg/config.h"
#include "libtorva/conditions/condition.h"
#include "libtorva/processors/processors.h"
#include "libtorva/processors/registry.h"
#include "platform/status.h"

namespace torva::processors {

// Runs `p` only on events for which the condition holds; others pass unchanged with no error.
class WhenProcessor final : public Processor {
 public:
  WhenProcessor(std::unique_ptr<conditions::Condition> condition, std::shared_ptr<Processor> p)
      : condition_(std::move(condition)), p_(std::move(p)) {}
  RunResult Run(torva::Event event) override;
  // "<processor>, condition=<condition>".
  std::string String() const override;

 private:
  std::unique_ptr<conditions::Condition> condition_;
  std::shared_ptr<Processor> p_;
};

// A constructor that builds with `constructor` and then, when the settings hold `when`, wraps the
// processor in a WhenProcessor. A bad condition fails with "failed to initialize condition:
// <cause>".
Constructor NewConditional(Constructor constructor);

// Runs `then` when the condition holds, else `els` when present, else hands the event back.
class IfThenElseProcessor final : public Processor {
 public:
  IfThenElseProcessor(std::unique_ptr<conditions::Condition> cond, std::unique_ptr<Processors> then,
                      std::unique_ptr<Processors> els)
      : cond_(std::move(cond)), then_(std::move(then)), els_(std::move(els)) {}
  RunResult Run(torva::Event event) override;
  // "if <condition> then <then>" and " else <else>" when present.
  std::string String() const override;

 private:
  std::unique_ptr<conditions::Condition> cond_;
  std::unique_ptr<Processors> then_;
  std::unique_ptr<Processors> els_;
};

// Builds the if/then/else processor from an element holding `if`, `then` and optionally `else`;
// `then` and `else` are a list of processor configurations or a single one.
platform::Result<std::shared_ptr<Processor>> NewIfElseThenProcessor(
    const cfg::Config& config, const Registry& registry = GlobalRegistry());

}  // namespace torva::processors
