// Processor and ProcessorList: the per-event transformation interface of the processing chain and
// of every processor.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libtorva/torva/event.h"
#include "platform/status.h"

namespace torva::publisher {

// What a processor hands on: the event to continue with (possibly another one than it was given)
// or nullopt when the event is dropped, and an error. An error does not drop the event by itself;
// the chain that runs the processor decides what it means.
struct RunResult {
  std::optional<torva::Event> event;
  platform::Status error;
};

class Processor {
 public:
  virtual ~Processor() = default;
  // Takes the event over and hands back what continues.
  virtual RunResult Run(torva::Event event) = 0;
  // A one-line description used in logs and error texts.
  virtual std::string String() const = 0;
};

// An ordered list of processors that is itself a processor.
class ProcessorList : public Processor {
 public:
  virtual std::vector<std::shared_ptr<Processor>> All() const = 0;
};

}  // namespace torva::publisher
