// The script processor's settings and the loading of its source.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/cfg/unpack.h"
#include "platform/status.h"

namespace torva::processors::script {

struct Config {
  std::string tag;
  std::string source;
  std::string file;
  std::vector<std::string> files;
  cfg::Value params;
  std::chrono::nanoseconds timeout{0};
  std::string tag_on_exception = "_js_exception";

  static void Describe(cfg::Record<Config>& r) {
    r.Field("tag", &Config::tag);
    r.Field("source", &Config::source);
    r.Field("file", &Config::file);
    r.Field("files", &Config::files);
    r.Field("params", &Config::params);
    r.Field("timeout", &Config::timeout, "min=0");
    r.Field("tag_on_exception", &Config::tag_on_exception);
  }
  // Exactly one of `source`, `file` and `files` is set.
  platform::Status Validate() const;
};

// The script's text and its name ("inline.js", or the resolved paths joined with ";").
struct Source {
  std::string name;
  std::string text;
};

// Reads the source: the inline text, or the files (relative entries resolved against the
// configuration directory, entries with `*`, `?` or `[` expanded to their matches in lexical
// order) read in order and joined byte for byte.
platform::Result<Source> LoadSource(const Config& c);

}  // namespace torva::processors::script
