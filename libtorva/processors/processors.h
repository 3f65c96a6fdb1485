// Processors: an ordered list of processors built from the value of a `processors` key.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/logp/logger.h"
#include "libtorva/processors/registry.h"
#include "platform/status.h"

namespace torva::processors {

class Processors final : public publisher::ProcessorList {
 public:
  explicit Processors(logp::Logger log = logp::Logger("processors")) : log_(std::move(log)) {}

  void Add(std::shared_ptr<Processor> p) { list_.push_back(std::move(p)); }
  const std::vector<std::shared_ptr<Processor>>& List() const { return list_; }
  std::vector<std::shared_ptr<Processor>> All() const override { return list_; }
  bool empty() const { return list_.empty(); }

  // Runs each processor on the event the previous one returned. An error stops the list and comes
  // back as "failed applying processor <String>: <cause>" with the event that processor returned;
  // a dropped event stops the list with no error. An empty list hands the event back unchanged.
  RunResult Run(torva::Event event) override;
  // The processors' texts joined with ", ".
  std::string String() const override;

 private:
  logp::Logger log_;
  std::vector<std::shared_ptr<Processor>> list_;
};

// An empty list; the logger defaults to one named "processors".
std::unique_ptr<Processors> NewList(std::optional<logp::Logger> log = std::nullopt);

// Builds a list from its element configurations, in order, from `registry`. Each element holds
// either `if` (an if/then/else processor) or exactly one action name. Nothing is kept on failure.
platform::Result<std::unique_ptr<Processors>> New(const std::vector<cfg::Config>& configs,
                                                  const Registry& registry = GlobalRegistry());

// As New, for the value of a `processors` key itself: an array of element dictionaries, a single
// dictionary (one element), or nil / null (an empty list).
platform::Result<std::unique_ptr<Processors>> NewFromConfig(
    const cfg::Config& list, const Registry& registry = GlobalRegistry());

}  // namespace torva::processors
