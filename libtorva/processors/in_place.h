// InPlace: the form of a processor that runs on an event where it lies.
//
// Handing an event to Run and taking it back costs a few moves and destructions per processor;
// lists that run many processors on one event (the processing chain's groups) call RunInPlace on
// the members that offer it. A processor that offers it behaves the same in both forms.
#pragma once

#include <optional>
#include <utility>

#include "libtorva/publisher/processor.h"
#include "libtorva/torva/event.h"
#include "platform/status.h"

namespace torva::processors {

class InPlace {
 public:
  virtual ~InPlace() = default;
  // Runs on `event` where it lies. Returns false when the event is dropped (`event` is then left
  // in an unspecified state); `*error` receives the error Run would return with it.
  virtual bool RunInPlace(torva::Event& event, platform::Status* error) = 0;
};

// Run in terms of RunInPlace, for processors that offer both.
inline publisher::RunResult RunByInPlace(InPlace& p, torva::Event event) {
  platform::Status error;
  if (!p.RunInPlace(event, &error)) return publisher::RunResult{std::nullopt, std::move(error)};
  return publisher::RunResult{std::move(event), std::move(error)};
}

// The in-place form of `p`, or null when it has none.
inline InPlace* InPlaceOf(publisher::Processor* p) { return dynamic_cast<InPlace*>(p); }

}  // namespace torva::processors
