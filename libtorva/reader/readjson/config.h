// The `json` settings of a log input: how each line is decoded as a JSON object and placed in the
// event. Read with `config.Unpack(&settings)`; every key defaults to empty or false.
#pragma once

#include <string>

#include "libtorva/cfg/config.h"

namespace torva::reader::readjson {

struct Config {
  // Key of the decoded object whose string value is the line's text for filtering and multi-line
  // joining; empty: the text is empty.
  std::string message_key;
  // Dotted key whose string value becomes the event's document id; it is removed from the object.
  std::string document_id;
  // Merge the decoded keys into the event's root instead of keeping them under `json`.
  bool keys_under_root = false;
  // With keys_under_root: decoded keys replace existing fields, and `@timestamp`, `@metadata`
  // and `type` are handled specially.
  bool overwrite_keys = false;
  // Record decoding and merging problems in the field `error`.
  bool add_error_key = false;
  // Do not log lines that fail to decode.
  bool ignore_decoding_error = false;

  static void Describe(torva::cfg::Record<Config>& r) {
    r.Field("message_key", &Config::message_key);
    r.Field("document_id", &Config::document_id);
    r.Field("keys_under_root", &Config::keys_under_root);
    r.Field("overwrite_keys", &Config::overwrite_keys);
    r.Field("add_error_key", &Config::add_error_key);
    r.Field("ignore_decoding_error", &Config::ignore_decoding_error);
  }
};

}  // namespace torva::reader::readjson
