// Group and ProcessorFn: the building blocks of a client's processing chain.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libtorva/logp/logger.h"
#include "libtorva/processors/in_place.h"
#include "libtorva/publisher/processor.h"

namespace torva::publisher::processing {

using publisher::Processor;
using publisher::RunResult;

// A titled list of processors run one after the other. Unlike a configured processor list, an
// error does not stop the group: it is logged at debug level ("Fail to apply processor <group>:
// <error>") and the next member runs on the event the failing one returned. Only a member that
// drops the event stops the group, which then hands back no event and that member's error.
// Members that can run in place do so; a group runs in place itself when nested in another.
// Immutable after construction; Run may be called from several threads at once.
class Group final : public publisher::ProcessorList, public processors::InPlace {
 public:
  // Null members are skipped.
  Group(logp::Logger log, std::string title, std::vector<std::shared_ptr<Processor>> members);

  RunResult Run(torva::Event event) override {
    return processors::RunByInPlace(*this, std::move(event));
  }
  bool RunInPlace(torva::Event& event, platform::Status* error) override;
  // "<title>{<member>, <member>}", or only the joined member texts when the title is empty.
  std::string String() const override;
  std::vector<std::shared_ptr<Processor>> All() const override { return members_; }

 private:
  logp::Logger log_;
  std::string title_;
  std::vector<std::shared_ptr<Processor>> members_;
  std::vector<processors::InPlace*> in_place_;  // per member, null when it has no in-place form
};

// A processor made of a display name and a function.
class ProcessorFn final : public Processor {
 public:
  using Fn = std::function<RunResult(torva::Event)>;
  ProcessorFn(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  RunResult Run(torva::Event event) override { return fn_(std::move(event)); }
  std::string String() const override { return name_; }

 private:
  std::string name_;
  Fn fn_;
};

}  // namespace torva::publisher::processing
