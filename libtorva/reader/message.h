// Message: the unit passed between the readers of a harvester's chain.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libtorva/common/mapstr.h"
#include "platform/status.h"

namespace torva::reader {

struct Message {
  std::chrono::system_clock::time_point ts;  // when the line was read
  std::string content;                       // the text, decoded to UTF-8
  // Raw bytes of the file this message consumed, terminator and encoding included; the harvester
  // adds it to the file offset.
  int64_t bytes = 0;
  std::optional<common::MapStr> fields;  // fields added by readers, absent when none
  // The line was longer than the chain's max_bytes and the line reader kept only its start: the
  // content is incomplete (a JSON line cut this way is not decoded), and the readers above that
  // cap the size flag it "truncated".
  bool truncated = false;

  // True when no bytes were consumed, or when there is neither content nor any field.
  bool IsEmpty() const;
  // Copies the top-level keys of `fields` into Fields (created when absent), replacing present
  // ones.
  void AddFields(const common::MapStr& fields);
  // Appends `flags` to the string list at the dotted `key` of Fields (created when absent).
  // Nothing happens without flags.
  platform::Status AddFlagsWithKey(std::string_view key, const std::vector<std::string>& flags);

  // Empties the message for reuse, keeping the content's capacity.
  void Clear();
};

}  // namespace torva::reader
