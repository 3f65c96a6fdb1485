// States: the thread-safe collection of file states of one input, and of the registrar.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrup/input/file/state.h"

namespace kestrup::input::file {

// An ordered list of states with an index from identity key to position. Invariant: each key
// occurs once and the index points at its entry. Every operation takes the lock itself (write lock
// for changes, read lock for reads), so scanners and harvesters may use one collection at once.
class States {
 public:
  States() = default;
  States(const States&) = delete;
  States& operator=(const States&) = delete;

  // UpdateWithTs with the current time.
  void Update(const State& state);
  // Stamps the state with `ts`, then replaces the entry with its key or appends it.
  void UpdateWithTs(const State& state, torva::common::Time ts);
  // The stored state with the same key, or an empty state.
  State FindPrevious(const State& state) const;

  // Removes the finished states that are due (TTL 0, or a positive TTL that has passed since
  // their Timestamp). Returns (removed, remaining states with a positive TTL). Due states that are
  // not finished stay and are reported at error level.
  std::pair<int, int> Cleanup();
  // As Cleanup, with `now` as the current time.
  std::pair<int, int> CleanupAt(torva::common::Time now);

  int Count() const;
  std::vector<State> GetStates() const;
  // Calls `f` with every state, in order, under the read lock (no copies): `f` must not call
  // back into this collection.
  template <typename F>
  void ForEach(F&& f) const {
    std::shared_lock lock(mu_);
    for (const State& s : states_) f(s);
  }
  // Replaces the list and rebuilds the index from every state's key.
  void SetStates(std::vector<State> states);
  std::unique_ptr<States> Copy() const;

 private:
  // Position of `key`, or -1. Caller holds the lock.
  int FindLocked(const std::string& key) const;

  mutable std::shared_mutex mu_;
  std::vector<State> states_;
  std::unordered_map<std::string, size_t> idx_;
};

}  // namespace kestrup::input::file
