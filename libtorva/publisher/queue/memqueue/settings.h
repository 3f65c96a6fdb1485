// The memory queue's settings (configuration section `queue.mem`) and the effective values derived
// from them. Read with `config.Unpack(&settings)`, which runs Validate after the fields are filled.
#pragma once

#include <chrono>

#include "libtorva/cfg/config.h"
#include "platform/status.h"

namespace torva::publisher::queue::memqueue {

struct Settings {
  int events = 4096;            // "events": at least 32
  int flush_min_events = 2048;  // "flush.min_events": at least 0, at most `events`
  std::chrono::nanoseconds flush_timeout = std::chrono::seconds(1);  // "flush.timeout"

  static void Describe(torva::cfg::Record<Settings>& r) {
    r.Field("events", &Settings::events, "min=32");
    r.Field("flush.min_events", &Settings::flush_min_events, "min=0");
    r.Field("flush.timeout", &Settings::flush_timeout);
  }

  // Checks the rule between fields: "flush.min_events must be less events". The per-field minima
  // belong to the configuration layer; Validate repeats them for records built in code.
  platform::Status Validate() const;
};

// What the queue runs with.
struct EffectiveSettings {
  int max_events = 0;  // the buffer size
  int min_events = 1;  // > 1: buffered mode with batches of up to this many events
  std::chrono::nanoseconds flush_timeout{0};

  bool Buffered() const { return min_events > 1; }
};

// Derives the effective settings: min_events raised to 1, direct mode when the flush timeout is
// not positive, and min_events never above the buffer size.
EffectiveSettings Effective(const Settings& s);

}  // namespace torva::publisher::queue::memqueue
