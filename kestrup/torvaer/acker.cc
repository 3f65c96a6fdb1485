#include "kestrup/torvaer/acker.h"

#include "libtorva/logp/logger.h"

namespace kestrup::torvaer {

bool RegistrarLogger::Published(registrar::StatesChannel::List states) {
  if (done_.stop_requested()) return false;
  return channel_->Send(std::move(states), done_);
}

void EventACKer::ACKEvents(const std::vector<torva::Private>& privates) {
  static const torva::logp::Logger log("acker");
  registrar::StatesChannel::List states;
  states.reserve(privates.size());
  int stateless = 0;
  for (const torva::Private& p : privates) {
    // A state without a source (standard input's) names no file: the registry has nothing to
    // keep for it, and clean-up could never drop it, so such events count as stateless.
    if (const input::file::StateRef* ref = std::any_cast<input::file::StateRef>(&p);
        ref != nullptr && *ref && !(*ref)->source.empty()) {
      states.push_back(*ref);
    } else if (const input::file::State* s = std::any_cast<input::file::State>(&p);
               s != nullptr && !s->source.empty()) {
      states.push_back(input::file::StateRef(*s));
    } else {
      ++stateless;
    }
  }
  if (!states.empty()) {
    log.Debugw("stateful ack", {{"count", static_cast<int64_t>(states.size())}});
    stateful_->Published(std::move(states));
  }
  if (stateless > 0) {
    log.Debugw("stateless ack", {{"count", static_cast<int64_t>(stateless)}});
    stateless_->Published(stateless);
  }
}

}  // namespace kestrup::torvaer
