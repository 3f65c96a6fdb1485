#include "kestrup/torvaer/acker.h"

#include "kestrup/input/file/ack_progress.h"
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
  // The furthest acknowledged offset of each harvester's run of states, for the lag metrics.
  std::vector<std::pair<uint64_t, int64_t>> progress;
  auto note_progress = [&progress](const input::file::State& s) {
    if (s.progress_id == 0) return;
    if (!progress.empty() && progress.back().first == s.progress_id) {
      progress.back().second = s.offset;
    } else {
      progress.emplace_back(s.progress_id, s.offset);
    }
  };
  for (const torva::Private& p : privates) {
    // A state without a source (standard input's) names no file: the registry has nothing to
    // keep for it, and clean-up could never drop it, so such events count as stateless.
    if (const input::file::StateRef* ref = std::any_cast<input::file::StateRef>(&p);
        ref != nullptr && *ref && !(*ref)->source.empty()) {
      note_progress(**ref);
      states.push_back(*ref);
    } else if (const input::file::State* s = std::any_cast<input::file::State>(&p);
               s != nullptr && !s->source.empty()) {
      note_progress(*s);
      states.push_back(input::file::StateRef(*s));
    } else {
      ++stateless;
    }
  }
  if (!progress.empty()) input::file::AckProgressTable::Shared().Acked(progress);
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
