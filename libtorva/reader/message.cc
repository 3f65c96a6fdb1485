#include "libtorva/reader/message.h"

namespace torva::reader {

bool Message::IsEmpty() const {
  if (Bytes == 0) return true;
  return Content.empty() && (!Fields || Fields->empty());
}

void Message::AddFields(const common::MapStr& fields) {
  if (!Fields) Fields.emplace();
  for (const auto& [k, v] : fields) Fields->Set(k, v);
}

platform::Status Message::AddFlagsWithKey(std::string_view key,
                                          const std::vector<std::string>& flags) {
  if (flags.empty()) return platform::Status::OK();
  if (!Fields) Fields.emplace();
  return common::AddTagsWithKey(&*Fields, key, flags);
}

void Message::Clear() {
  Ts = {};
  Content.clear();
  Bytes = 0;
  Fields.reset();
}

}  // namespace torva::reader
