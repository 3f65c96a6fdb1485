/*
 * Keeps states in a vector and finds them through a map from identity key to position. Updates
 * replace an entry in place or append it, while clean-up fills each gap with the last entry, so
 * positions and order can change there. Each stored state carries its cached key, and whatever
 * moves an entry must correct its index in the same locked section.
 */
#include "kestrup/input/file/states.h"

#include <mutex>

#include "libtorva/cfg/types.h"
#include "libtorva/logp/logger.h"

namespace kestrup::input::file {

int States::FindLocked(const std::string& key) const {
  auto it = idx_.find(key);
  return it == idx_.end() ? -1 : static_cast<int>(it->second);
}

void States::Update(const State& state) { UpdateWithTs(state, torva::common::Time::Now()); }

// Called for every line read and every line acknowledged: the known state is assigned in place,
// so that its strings keep their storage, and the key comes from the state's cached identity.
void States::UpdateWithTs(const State& state, torva::common::Time ts) {
  // Computed before the lock is taken, so that formatting a key does not hold up other threads.
  std::string key = state.ID();
  std::unique_lock lock(mu_);
  int i = FindLocked(key);
  if (i >= 0) {
    State& known = states_[static_cast<size_t>(i)];
    known = state;
    known.timestamp = ts;
    // The assignment also copied the caller's id, which is empty if it was never computed; storing
    // the key spares clean-up from formatting it again.
    if (known.id.empty()) known.id = key;
    return;
  }
  torva::logp::Debug("input", "New state added for {}", state.source);
  // The size before push_back is the position the new entry gets.
  idx_.emplace(key, states_.size());
  states_.push_back(state);
  states_.back().timestamp = ts;
  if (states_.back().id.empty()) states_.back().id = key;
}

State States::FindPrevious(const State& state) const {
  std::string key = state.ID();
  std::shared_lock lock(mu_);
  int i = FindLocked(key);
  if (i < 0) return State{};
  return states_[static_cast<size_t>(i)];
}

std::pair<int, int> States::Cleanup() { return CleanupAt(torva::common::Time::Now()); }

std::pair<int, int> States::CleanupAt(torva::common::Time now) {
  std::unique_lock lock(mu_);
  int removed = 0, pending = 0;
  const int64_t now_ns = now.UnixNanos();
  size_t i = 0;
  while (i < states_.size()) {
    State& s = states_[i];
    const int64_t ttl = s.ttl.count();
    // Strictly greater: with a TTL of 60 s, a state aged exactly 60 s is kept and counted as
    // pending. Negative TTLs are neither expired nor due.
    bool expired = ttl > 0 && now_ns - s.timestamp.UnixNanos() > ttl;
    bool due = ttl == 0 || expired;
    if (!due) {
      if (ttl > 0) ++pending;
      ++i;
      continue;
    }
    if (!s.finished) {
      torva::logp::Err(
          "State for {} should have been dropped, but couldn't as state is not finished.",
          s.source);
      ++i;
      continue;
    }
    torva::logp::Debug("state", "State removed for {} because of older: {}", s.source,
                       torva::cfg::FormatDuration(s.ttl));
    // The key must be read before the move below overwrites this entry.
    idx_.erase(s.ID());
    size_t last = states_.size() - 1;
    // With four entries and i = 1, entry 3 moves to position 1, its index is set to 1 and the tail
    // is popped. If the removed entry is itself the last, popping suffices.
    if (i != last) {
      states_[i] = std::move(states_[last]);
      idx_[states_[i].ID()] = i;
    }
    states_.pop_back();
    ++removed;
    // The moved entry now sits at i and is examined next.
  }
  return {removed, pending};
}

int States::Count() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(states_.size());
}

std::vector<State> States::GetStates() const {
  std::shared_lock lock(mu_);
  return states_;
}

void States::SetStates(std::vector<State> states) {
  std::unique_lock lock(mu_);
  states_ = std::move(states);
  idx_.clear();
  // Calls the non-const ID(), which also fills each state's cache. Keys must be distinct, as a
  // repeated one would index only its last position.
  for (size_t i = 0; i < states_.size(); ++i) idx_[states_[i].ID()] = i;
}

std::unique_ptr<States> States::Copy() const {
  auto copy = std::make_unique<States>();
  // GetStates has released this collection's lock before the copy takes its own, so the two are
  // never held together.
  copy->SetStates(GetStates());
  return copy;
}

}  // namespace kestrup::input::file
