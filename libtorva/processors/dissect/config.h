// Settings of the dissect processor.
#pragma once

#include <string>

#include "libtorva/cfg/config.h"
#include "libtorva/processors/dissect/dissector.h"

namespace torva::processors::dissect {

struct Config {
  Dissector tokenizer;  // parsed while the settings are read
  std::string field = "message";
  std::string target_prefix = "dissect";
  // Replace values already at the target keys instead of failing.
  bool overwrite_keys = false;

  static void Describe(cfg::Record<Config>& r) {
    r.Field("tokenizer", &Config::tokenizer, "required");
    r.Field("field", &Config::field);
    r.Field("target_prefix", &Config::target_prefix);
    r.Field("overwrite_keys", &Config::overwrite_keys);
  }
};

}  // namespace torva::processors::dissect
