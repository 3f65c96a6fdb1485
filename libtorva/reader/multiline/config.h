// The `multiline` settings of a log input: how consecutive lines are joined into one message.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "libtorva/cfg/config.h"
#include "libtorva/common/match/matcher.h"
#include "libtorva/reader/multiline/matcher_unpack.h"
#include "platform/status.h"

namespace torva::reader::multiline {

struct Config {
  common::match::Matcher pattern;  // "pattern": required; lines are tested against it
  std::string match;               // "match": required, "after" or "before"
  bool negate = false;             // "negate": invert the join test
  int max_lines = 500;  // "max_lines": lines joined into one message; 0 or less: no limit
  // "timeout": send what was joined when no line arrives for this long; 0 turns it off.
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  std::optional<common::match::Matcher>
      flush_pattern;  // "flush_pattern": a line matching it ends a message

  static void Describe(torva::cfg::Record<Config>& r) {
    r.Field("pattern", &Config::pattern, "required");
    r.Field("match", &Config::match, "required");
    r.Field("negate", &Config::negate);
    r.Field("max_lines", &Config::max_lines);
    r.Field("timeout", &Config::timeout);
    r.Field("flush_pattern", &Config::flush_pattern);
  }

  // "unknown matcher type: <match>" unless match is "after" or "before";
  // "timeout <timeout> must not be negative".
  platform::Status Validate() const;
};

}  // namespace torva::reader::multiline
