// The `backoff.init` and `backoff.max` settings of the network outputs whose clients wait between
// reconnects (see backoff.h).
#pragma once

#include <chrono>

#include "libtorva/cfg/config.h"

namespace torva::outputs {

struct BackoffSettings {
  std::chrono::nanoseconds init = std::chrono::seconds(1);
  std::chrono::nanoseconds max = std::chrono::seconds(60);
  static void Describe(cfg::Record<BackoffSettings>& r) {
    r.Field("init", &BackoffSettings::init);
    r.Field("max", &BackoffSettings::max);
  }
};

}  // namespace torva::outputs
