// The fields of the event of one harvested message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "libtorva/reader/message.h"
#include "libtorva/reader/readjson/config.h"
#include "libtorva/torva/event.h"

namespace kestrup::harvester::log {

// The "log.file" value of the events of the file at `path`: {"path": path}, one shared map for all
// of them.
torva::common::Value LogFileField(const std::string& path);

// Fills `event` (fields, time stamp, document id) for `msg`, read at `offset` from the file whose
// LogFileField is `file`: log.file and log.offset, the reader's fields over them, then, for a
// decoded JSON object, the merge that `json` asks for; otherwise the text goes under "message".
// The reader's fields are moved out of `msg`.
void FillMessageEvent(const std::optional<torva::reader::readjson::Config>& json,
                      const torva::common::Value& file, int64_t offset, torva::reader::Message& msg,
                      torva::Event* event);

}  // namespace kestrup::harvester::log
