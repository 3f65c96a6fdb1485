// Settings of the console output (section `output.console`).
#pragma once

#include <cstdint>

#include "libtorva/cfg/config.h"

namespace torva::outputs::console {

struct Settings {
  cfg::ConfigNamespace codec;  // `codec`: the event codec; unset: json (see `pretty`)
  bool pretty = false;         // `pretty`: indented JSON, only when no codec is named
  int64_t batch_size = 0;      // `batchsize`: events per batch; 0 or less: all available

  static void Describe(cfg::Record<Settings>& r) {
    r.Field("codec", &Settings::codec);
    r.Field("pretty", &Settings::pretty);
    r.Field("batchsize", &Settings::batch_size);
  }
};

}  // namespace torva::outputs::console
