// Settings of the timestamp processor.
#pragma once

#include <string>
#include <vector>

#include "libtorva/cfg/config.h"

namespace torva::processors::timestamp {

struct Config {
  std::string field;
  std::string target_field = "@timestamp";
  std::vector<std::string> layouts;
  std::string timezone;  // empty: UTC
  bool ignore_missing = false;
  bool ignore_failure = false;
  std::vector<std::string> test;  // samples that must parse when the processor is built
  std::string id;                 // "instance_id" of the processor's log records

  static void Describe(cfg::Record<Config>& r) {
    r.Field("field", &Config::field, "required");
    r.Field("target_field", &Config::target_field);
    r.Field("layouts", &Config::layouts, "required");
    r.Field("timezone", &Config::timezone);
    r.Field("ignore_missing", &Config::ignore_missing);
    r.Field("ignore_failure", &Config::ignore_failure);
    r.Field("test", &Config::test);
    r.Field("id", &Config::id);
  }
};

}  // namespace torva::processors::timestamp
