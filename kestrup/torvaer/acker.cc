#include "kestrup/torvaer/acker.h"

#include "libtorva/logp/logger.h"

namespace kestrup::torvaer {

bool RegistrarLogger::Published(std::vector<file::State> states) {
  if (done_.stop_requested()) return false;
  return channel_->Send(std::move(states), done_);
}

void EventACKer::ACKEvents(const std::vector<torva::Private>& privates) {
  static const torva::logp::Logger log("acker");
  std::vector<file::State> states;
  int stateless = 0;
  for (const torva::Private& p : privates) {
    if (const file::State* s = file::StateOf(p)) {
      states.push_back(*s);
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
