/*
 * Checks the memory queue's settings and turns them into the values it runs with. Effective does
 * not call Validate, so it limits its result by itself.
 */
#include "libtorva/publisher/queue/memqueue/settings.h"

#include <algorithm>
#include <string>

namespace torva::publisher::queue::memqueue {

platform::Status Settings::Validate() const {
  if (events < 32) {
    return platform::Status::Invalid("requires value < 32 accessing 'events'");
  }
  if (flush_min_events < 0) {
    return platform::Status::Invalid("requires value < 0 accessing 'flush.min_events'");
  }
  if (flush_min_events > events) {
    return platform::Status::Invalid("flush.min_events must be less events");
  }
  return platform::Status::OK();
}

EffectiveSettings Effective(const Settings& s) {
  EffectiveSettings e;
  e.max_events = s.events;
  e.min_events = std::max(s.flush_min_events, 1);
  e.flush_timeout = s.flush_timeout;
  // Without a positive timeout nothing would release a partly filled buffer, so 512 events with a
  // timeout of 0 becomes min_events 1, direct mode.
  if (e.min_events > 1 && s.flush_timeout <= std::chrono::nanoseconds::zero()) {
    e.min_events = 1;
    e.flush_timeout = std::chrono::nanoseconds::zero();
  }
  e.min_events = std::min(e.min_events, e.max_events);
  return e;
}

}  // namespace torva::publisher::queue::memqueue
