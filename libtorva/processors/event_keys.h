// Presence of a key as processors address an event: "@timestamp" always holds a value,
// "@metadata" and "@metadata.<key>" are looked up in the metadata, every other key in the fields.
#pragma once

#include <string_view>

#include "libtorva/torva/event.h"

namespace torva::processors {

// Whether `key` holds a value (null counts as one). A path through a value that is not a map
// holds none.
inline bool HasEventKey(const torva::Event& event, std::string_view key) {
  if (key == "@timestamp") return true;
  if (key == "@metadata") return event.meta.has_value();
  if (key.starts_with("@metadata.")) {
    return event.meta && event.meta->HasKey(key.substr(10)).value_or(false);
  }
  return event.fields.HasKey(key).value_or(false);
}

}  // namespace torva::processors
