// Counts the events that inputs hand to their outlets and those that are finished (acknowledged
// and, for events with a file state, covered by a registry write), so shutdown can wait for them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "kestrup/channel/outleter.h"
#include "kestrup/registrar/registrar.h"

namespace kestrup::torvaer {

class EventCounter : public channel::EventCounter, public registrar::SuccessLogger {
 public:
  // Raises kestrup.events.added and kestrup.events.active by `delta`.
  void Add(int delta) override;
  // Raises kestrup.events.done and lowers kestrup.events.active by one.
  void Done() override;
  // Marks `count` events finished; the registrar calls it after each flush.
  bool Published(int count) override;
  // Waits until every added event is finished; false when `cancel` stopped first.
  bool Wait(std::stop_token cancel);
  int64_t Active() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t pending_ = 0;
};

}  // namespace kestrup::torvaer
