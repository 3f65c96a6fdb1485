/*
 * Implements the emptiness test, field merging and reset of the message that readers fill and pass
 * on; the field map is created only on first use.
 */
#include "libtorva/reader/message.h"

namespace torva::reader {

bool Message::IsEmpty() const {
  if (bytes == 0) return true;
  return content.empty() && (!fields || fields->empty());
}

void Message::AddFields(const common::MapStr& added) {
  if (!fields) fields.emplace();
  for (const auto& [k, v] : added) fields->Set(k, v);
}

platform::Status Message::AddFlagsWithKey(std::string_view key,
                                          const std::vector<std::string>& flags) {
  // Returning early keeps fields absent, which IsEmpty and later merges distinguish from present.
  if (flags.empty()) return platform::Status::OK();
  if (!fields) fields.emplace();
  return common::AddTagsWithKey(&*fields, key, flags);
}

void Message::Clear() {
  ts = {};
  content.clear();
  bytes = 0;
  fields.reset();
  truncated = false;
}

}  // namespace torva::reader
