/*
 * Runs processors depending on a condition tested against each event. NewConditional decorates a
 * constructor so that a `when` key in the settings wraps the finished processor, while
 * IfThenElseProcessor picks between two processor lists. In both, an event for which no branch
 * applies is returned as it came with an OK status. Conditions and branches are built once, at
 * configuration time, so their errors surface before any event arrives.
 */
#include "libtorva/processors/conditional.h"

#include <fmt/format.h>

#include <utility>

namespace torva::processors {
namespace {

struct IfThenElseConfig {
  cfg::Config cond;
  cfg::Config then_config;
  std::optional<cfg::Config> else_config;
  static void Describe(cfg::Record<IfThenElseConfig>& r) {
    r.Field("if", &IfThenElseConfig::cond, "required");
    r.Field("then", &IfThenElseConfig::then_config, "required");
    r.Field("else", &IfThenElseConfig::else_config);
  }
};

// A branch: a list of processor configurations, or one configuration as a list of one.
platform::Result<std::unique_ptr<Processors>> NewBranch(const cfg::Config& branch,
                                                        const Registry& registry) {
  return NewFromConfig(branch, registry);
}

}  // namespace

RunResult WhenProcessor::Run(torva::Event event) {
  if (!condition_->CheckEvent(event)) return RunResult{std::move(event), platform::Status::OK()};
  return p_->Run(std::move(event));
}

std::string WhenProcessor::String() const {
  return fmt::format("{}, condition={}", p_->String(), condition_->String());
}

Constructor NewConditional(Constructor constructor) {
  return [constructor = std::move(constructor)](
             const cfg::Config& settings) -> platform::Result<std::shared_ptr<Processor>> {
    // The inner constructor runs first and sees the full settings, `when` included, so its errors
    // take precedence over those of the condition. A constructor that checks its allowed keys has
    // to list `when`.
    SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<Processor> p, constructor(settings));
    // Without the key the processor is returned bare and costs no extra call per event.
    if (!settings.HasField("when")) return p;
    SKARVEL_ASSIGN_OR_RETURN(std::optional<cfg::RawValue> raw, settings.Lookup("when"));
    cfg::Config when;
    // A `when` that is present but null is not skipped: the condition is then built from an empty
    // configuration, and NewCondition decides what that means.
    if (raw && !raw->IsNull()) {
      SKARVEL_ASSIGN_OR_RETURN(when, settings.Child("when"));
    }
    auto condition = conditions::NewCondition(when);
    if (!condition.ok()) return condition.status().Wrap("failed to initialize condition");
    return std::shared_ptr<Processor>(
        std::make_shared<WhenProcessor>(std::move(condition).value(), std::move(p)));
  };
}

RunResult IfThenElseProcessor::Run(torva::Event event) {
  if (cond_->CheckEvent(event)) return then_->Run(std::move(event));
  // Null when no else branch was configured.
  if (els_) return els_->Run(std::move(event));
  return RunResult{std::move(event), platform::Status::OK()};
}

std::string IfThenElseProcessor::String() const {
  std::string out = fmt::format("if {} then {}", cond_->String(), then_->String());
  if (els_) out += " else " + els_->String();
  return out;
}

platform::Result<std::shared_ptr<Processor>> NewIfElseThenProcessor(const cfg::Config& config,
                                                                    const Registry& registry) {
  IfThenElseConfig c;
  SKARVEL_RETURN_IF_ERROR(config.Unpack(&c));
  // Condition, then and else are built in this order, and the first error ends construction.
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<conditions::Condition> cond,
                           conditions::NewCondition(c.cond));
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<Processors> then, NewBranch(c.then_config, registry));
  std::unique_ptr<Processors> els;
  // An else key with an empty value counts as absent. The pointer stays null, so Run passes the
  // event on and String prints no else part.
  if (c.else_config && !c.else_config->IsNil()) {
    SKARVEL_ASSIGN_OR_RETURN(els, NewBranch(*c.else_config, registry));
  }
  return std::shared_ptr<Processor>(
      std::make_shared<IfThenElseProcessor>(std::move(cond), std::move(then), std::move(els)));
}

}  // namespace torva::processors
