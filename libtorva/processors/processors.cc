/*
 * Turns the configuration of a `processors` key into an ordered list and runs one event through
 * it. NewFromConfig reduces the value to a vector of elements, New builds them in order, and
 * BuildElement picks the builder: the if/then/else one, or the constructor that the registry holds
 * under the action's name. At run time the event is moved from one processor to the next until one
 * drops it or fails.
 */
#include "libtorva/processors/processors.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "libtorva/processors/conditional.h"

namespace torva::processors {
namespace {

// The settings of one action: its dictionary, or an empty one when the action is written bare.
platform::Result<cfg::Config> ActionSettings(const cfg::Config& element, const std::string& name) {
  SKARVEL_ASSIGN_OR_RETURN(std::optional<cfg::RawValue> raw, element.Lookup(name));
  // An action written bare, as in `drop:`, has a null value and gets empty settings here. Other
  // values go on to Child, so `drop: 5` ends in a type mismatch error.
  if (!raw || raw->IsNull()) return cfg::Config::New();
  return element.Child(name);
}

platform::Result<std::shared_ptr<Processor>> BuildElement(const cfg::Config& element,
                                                          const Registry& registry,
                                                          const logp::Logger& log) {
  // Must come before the key count: such an element also holds `then` and perhaps `else`, and
  // would fail as having several actions.
  if (element.HasField("if")) {
    auto p = NewIfElseThenProcessor(element, registry);
    if (!p.ok()) return p.status().Wrap("failed to make if/then/else processor");
    return p;
  }
  std::vector<std::string> keys = element.GetFields();
  // Also rejects `{}`, with 0 actions, so `keys[0]` below exists.
  if (keys.size() != 1) {
    return platform::Status::Invalid(
        fmt::format("each processor must have exactly one action, but found {} actions ({})",
                    keys.size(), fmt::join(keys, ",")));
  }
  const std::string& name = keys[0];
  SKARVEL_ASSIGN_OR_RETURN(cfg::Config settings, ActionSettings(element, name));
  const Constructor* ctor = registry.Find(name);
  if (ctor == nullptr) {
    return platform::Status::Invalid(
        fmt::format("the processor action {} does not exist. Valid actions: {}", name,
                    fmt::join(registry.Names(), ", ")));
  }
  if (log.IsDebug()) settings.PrintDebugf("Configure processor action '{}' with:", name);
  return (*ctor)(settings);
}

}  // namespace

RunResult Processors::Run(torva::Event event) {
  // Holds the event between steps. Each pass moves it out and refills it from the result, so it
  // has a value whenever the loop comes round again.
  std::optional<torva::Event> current(std::move(event));
  for (const auto& p : list_) {
    RunResult r = p->Run(std::move(*current));
    // Tested before the missing event, so a processor that returns an error and no event is
    // reported as failed and not taken for a plain drop.
    if (!r.error.ok()) {
      r.error = r.error.Wrap(fmt::format("failed applying processor {}", p->String()));
      return r;
    }
    if (!r.event) return r;
    current = std::move(r.event);
  }
  return RunResult{std::move(current), platform::Status::OK()};
}

std::string Processors::String() const {
  std::string out;
  for (size_t i = 0; i < list_.size(); ++i) {
    if (i > 0) out += ", ";
    out += list_[i]->String();
  }
  return out;
}

std::unique_ptr<Processors> NewList(std::optional<logp::Logger> log) {
  return std::make_unique<Processors>(log ? *log : logp::Logger("processors"));
}

platform::Result<std::unique_ptr<Processors>> New(const std::vector<cfg::Config>& configs,
                                                  const Registry& registry) {
  auto list = NewList();
  logp::Logger log("processors");
  for (const cfg::Config& element : configs) {
    SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<Processor> p, BuildElement(element, registry, log));
    list->Add(std::move(p));
  }
  if (!list->empty()) log.Debugf("Generated new processors: {}", list->String());
  return list;
}

platform::Result<std::unique_ptr<Processors>> NewFromConfig(const cfg::Config& list,
                                                            const Registry& registry) {
  std::vector<cfg::Config> configs;
  // A lone dictionary counts as a list of one. A nil value leaves `configs` empty, and New then
  // gives an empty list.
  if (!list.IsNil() && list.IsDict()) {
    configs.push_back(list);
  } else if (!list.IsNil() && list.IsArray()) {
    SKARVEL_ASSIGN_OR_RETURN(std::vector<cfg::RawValue> elems, list.AsRaw().Elements());
    for (const cfg::RawValue& e : elems) {
      // Elements are checked while they are collected, so a wrong one ends the call before any
      // processor is built.
      if (!e.IsDict()) return e.Error("type mismatch");
      configs.push_back(e.Config());
    }
  }
  return New(configs, registry);
}

}  // namespace torva::processors
