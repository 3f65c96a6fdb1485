// The pipeline-wide acknowledgement handler of the collector: acknowledged events' file states go
// to the registrar in publish order; events without a state are counted finished at once.
#pragma once

#include <memory>
#include <stop_token>
#include <vector>

#include "kestrup/registrar/registrar.h"
#include "kestrup/torvaer/event_counter.h"
#include "libtorva/torva/event.h"

namespace kestrup::torvaer {

// Forwards state lists into the registrar's queue until `done` is stopped; lists are dropped
// from then on.
class RegistrarLogger {
 public:
  RegistrarLogger(registrar::StatesChannel* channel, std::stop_token done)
      : channel_(channel), done_(done) {}
  bool Published(registrar::StatesChannel::List states);

 private:
  registrar::StatesChannel* channel_;
  std::stop_token done_;
};

// Splits one acknowledged list into states (in order) and a count of stateless events.
class EventACKer {
 public:
  EventACKer(std::shared_ptr<EventCounter> stateless, std::shared_ptr<RegistrarLogger> stateful)
      : stateless_(std::move(stateless)), stateful_(std::move(stateful)) {}
  void ACKEvents(const std::vector<torva::Private>& privates);

 private:
  std::shared_ptr<EventCounter> stateless_;
  std::shared_ptr<RegistrarLogger> stateful_;
};

}  // namespace kestrup::torvaer
