#include "kestrup/harvester/log/message_event.h"

#include <chrono>
#include <utility>

#include "libtorva/reader/readjson/merge.h"

namespace kestrup::harvester::log {
namespace {

constexpr size_t kRoomForAddedFields = 5;

// {"file": {"path": ...}, "offset": ...}, built in key order.
torva::common::MapStr LogFields(const torva::common::Value& file, int64_t offset) {
  torva::common::MapStr log;
  log.reserve(2);
  log.AppendOrdered("file") = file;
  log.AppendOrdered("offset") = offset;
  return log;
}

// The log fields with the reader's fields over them.
torva::common::MapStr BaseFields(const torva::common::Value& file, int64_t offset,
                                 std::optional<torva::common::MapStr>& reader_fields) {
  torva::common::MapStr fields;
  if (reader_fields && reader_fields->Find("log") == nullptr) {
    // The usual case (only `json`, or nothing): the reader's map is the base and `log` is added
    // to it, so that nothing it holds is moved again.
    fields = std::move(*reader_fields);
    // Room for `log` and for the few top-level fields the pipeline adds to every event (agent,
    // ecs, host, input), so that the map is not moved again on the way.
    fields.reserve(fields.size() + kRoomForAddedFields);
    fields.Set("log", LogFields(file, offset));
    return fields;
  }
  fields.AppendOrdered("log") = LogFields(file, offset);
  if (reader_fields) fields.DeepUpdate(std::move(*reader_fields));
  return fields;
}

// The merge's time stamp and document id, and the fields, into the event.
void Finish(torva::reader::readjson::MergedJSON merged, torva::common::MapStr fields,
            torva::Event* event) {
  if (merged.timestamp) event->timestamp = *merged.timestamp;
  if (!merged.id.empty()) event->SetID(std::move(merged.id));
  event->fields = std::move(fields);
}

}  // namespace

torva::common::Value LogFileField(const std::string& path) {
  torva::common::MapStr file;
  file.AppendOrdered("path") = path;
  return torva::common::Value::Shared(std::move(file));
}

void FillMessageEvent(const std::optional<torva::reader::readjson::Config>& json,
                      const torva::common::Value& file, int64_t offset, torva::reader::Message& msg,
                      torva::Event* event) {
  event->timestamp = torva::common::Time::FromUnixNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(msg.ts.time_since_epoch()).count());
  if (json && json->keys_under_root && msg.fields && msg.fields->size() == 1) {
    // The JSON reader's usual output, {"json": {...}}: the decoded keys go to the root without
    // being placed under `json` first.
    torva::common::Value* decoded = msg.fields->Find("json");
    if (decoded && decoded->is_map() && !decoded->AsMap()->empty()) {
      torva::common::MapStr fields;
      fields.AppendOrdered("log") = LogFields(file, offset);
      torva::reader::readjson::MergedJSON merged = torva::reader::readjson::MergeJSONObject(
          &fields, std::move(*decoded->AsMap()), msg.content, *json);
      msg.fields.reset();
      Finish(std::move(merged), std::move(fields), event);
      return;
    }
  }
  torva::common::MapStr fields = BaseFields(file, offset, msg.fields);
  const torva::common::Value* decoded = fields.Find("json");
  // A raw map (the line's object kept as text) is never empty and is not built here.
  if (json && decoded && decoded->is_map() && (decoded->is_raw() || !decoded->AsMap()->empty())) {
    // Merged before the fields are handed on: as arguments of one call the two could be
    // evaluated in either order.
    torva::reader::readjson::MergedJSON merged =
        torva::reader::readjson::MergeJSONFields(&fields, msg.content, *json);
    Finish(std::move(merged), std::move(fields), event);
  } else {
    fields.Set("message", msg.content);
    event->fields = std::move(fields);
  }
}

}  // namespace kestrup::harvester::log
