// The harvester settings of a log input, read from the input's own configuration sub-tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/common/match/matcher.h"
#include "libtorva/reader/multiline/config.h"
#include "libtorva/reader/multiline/matcher_unpack.h"
#include "libtorva/reader/readjson/config.h"
#include "platform/status.h"

namespace kestrup::harvester::log {

struct Config {
  // The input type ("log", "stdin", "docker", "container"): decides what the harvester opens.
  std::string type = "log";
  std::string encoding;                   // empty: plain
  int64_t harvester_buffer_size = 16384;  // read size of the line reader
  std::string line_terminator = "auto";   // a name of torva::reader::ParseLineTerminator
  int64_t max_bytes = 10 * (1 << 20);     // longer messages are cut and flagged
  std::vector<torva::common::match::Matcher> include_lines;  // empty: every line
  std::vector<torva::common::match::Matcher> exclude_lines;
  std::optional<torva::reader::readjson::Config> json;        // absent: lines are not decoded
  std::optional<torva::reader::multiline::Config> multiline;  // absent: lines are not joined
  torva::cfg::Config docker_json;  // set: the container-log reader joins the chain
  std::chrono::nanoseconds backoff = std::chrono::seconds(1);
  int64_t backoff_factor = 2;
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(10);
  std::chrono::nanoseconds close_inactive = std::chrono::minutes(5);
  bool close_renamed = false;
  bool close_removed = true;
  bool close_eof = false;
  std::chrono::nanoseconds close_timeout{0};   // 0: off
  std::chrono::nanoseconds clean_inactive{0};  // positive: the TTL of the harvester's state

  static void Describe(torva::cfg::Record<Config>& r) {
    r.Field("type", &Config::type);
    r.Field("encoding", &Config::encoding);
    r.Field("harvester_buffer_size", &Config::harvester_buffer_size, "min=0,nonzero");
    r.Field("line_terminator", &Config::line_terminator);
    r.Field("max_bytes", &Config::max_bytes, "min=0,nonzero");
    r.Field("include_lines", &Config::include_lines);
    r.Field("exclude_lines", &Config::exclude_lines);
    r.Field("json", &Config::json);
    r.Field("multiline", &Config::multiline);
    r.Field("docker-json", &Config::docker_json);
    r.Field("backoff", &Config::backoff, "min=0,nonzero");
    r.Field("backoff_factor", &Config::backoff_factor, "min=1");
    r.Field("max_backoff", &Config::max_backoff, "min=0,nonzero");
    r.Field("close_inactive", &Config::close_inactive);
    r.Field("close_renamed", &Config::close_renamed);
    r.Field("close_removed", &Config::close_removed);
    r.Field("close_eof", &Config::close_eof);
    r.Field("close_timeout", &Config::close_timeout, "min=0");
    r.Field("clean_inactive", &Config::clean_inactive);
  }
};

// The settings with their defaults, overlaid with `input_subtree` and validated. Fails with the
// configuration tree's texts, with "invalid line terminator: <name>", and with
// "unknown encoding('<name>')".
platform::Result<Config> UnpackConfig(const torva::cfg::Config& input_subtree);

}  // namespace kestrup::harvester::log
