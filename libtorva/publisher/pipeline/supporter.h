// Supporter: builds each client's processing chain from its ProcessingConfig.
#pragma once

#include <memory>

#include "libtorva/publisher/client.h"
#include "libtorva/publisher/processor.h"
#include "platform/status.h"

namespace torva::publisher::pipeline {

class Supporter {
 public:
  virtual ~Supporter() = default;
  // The chain of one client. With `drop_all` (publishing disabled) the chain must end by dropping
  // every event. A null chain means the client's events are never filtered.
  virtual platform::Result<std::shared_ptr<publisher::Processor>> Create(
      const publisher::ProcessingConfig& config, bool drop_all) = 0;
};

// The chain used until the full processing chain is installed: events pass unchanged, except that
// an event without fields is dropped (it is still acknowledged in its place) and, with `drop_all`,
// every event is.
std::shared_ptr<Supporter> NewDefaultSupporter();

}  // namespace torva::publisher::pipeline
