#include "kestrup/harvester/log/message_event.h"

#include <chrono>
#include <utility>

#include "libtorva/reader/readjson/merge.h"

namespace kestrup::harvester::log {

void FillMessageEvent(const std::optional<torva::readjson::Config>& json, const std::string& path,
                      int64_t offset, torva::reader::Message& msg, torva::Event* event) {
  // {"log": {"file": {"path": ...}, "offset": ...}}, built in key order.
  torva::common::MapStr fields;
  torva::common::MapStr& log = fields.AppendOrdered("log").EmplaceMap();
  log.AppendOrdered("file").EmplaceMap().AppendOrdered("path") = path;
  log.AppendOrdered("offset") = offset;
  if (msg.Fields) fields.DeepUpdate(std::move(*msg.Fields));
  event->Timestamp = torva::common::Time::FromUnixNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(msg.Ts.time_since_epoch()).count());
  const torva::common::Value* decoded = fields.Find("json");
  if (json && decoded && decoded->is_map() && !decoded->AsMap()->empty()) {
    torva::readjson::MergedJSON merged =
        torva::readjson::MergeJSONFields(&fields, msg.Content, *json);
    if (merged.timestamp) event->Timestamp = *merged.timestamp;
    if (!merged.id.empty()) event->SetID(std::move(merged.id));
  } else {
    fields.Set("message", msg.Content);
  }
  event->Fields = std::move(fields);
}

}  // namespace kestrup::harvester::log
