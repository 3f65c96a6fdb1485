// StatesChannel: the hand-off of acknowledged state lists to the registrar's worker, with room for
// one list. A sender blocks while a list is waiting, so slow registry writes slow the
// acknowledgement path down instead of dropping updates.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "kestrup/input/file/state.h"

namespace kestrup::registrar {

class StatesChannel {
 public:
  // Shared with the acknowledged events, whose states they are: handing a list on copies none.
  using List = std::vector<input::file::StateRef>;

  // Waits for room, then stores the list. Returns false, dropping the list, when `cancel` is
  // stopped first.
  bool Send(List list, std::stop_token cancel) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, cancel, [this] { return !slot_.has_value(); })) return false;
    slot_ = std::move(list);
    cv_.notify_all();
    return true;
  }

  // Waits until a list arrives, `stop` is requested or `deadline` passes; returns the list if one
  // arrived. A waiting list is returned even when `stop` is already requested.
  std::optional<List> Receive(std::stop_token stop,
                              std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, stop, deadline, [this] { return slot_.has_value(); });
    if (!slot_.has_value()) return std::nullopt;
    std::optional<List> out = std::move(slot_);
    slot_.reset();
    cv_.notify_all();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<List> slot_;
};

}  // namespace kestrup::registrar
