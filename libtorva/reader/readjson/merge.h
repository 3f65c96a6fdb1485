// Placing a decoded JSON object into an event: under `json`, or merged into the root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "libtorva/common/mapstr.h"
#include "libtorva/common/time.h"
#include "libtorva/reader/reader.h"
#include "libtorva/reader/readjson/config.h"
#include "libtorva/torva/event.h"

namespace torva::reader::readjson {

struct MergedJSON {
  std::string id;                         // the document id; empty when none
  std::optional<common::Time> timestamp;  // the event's time stamp; absent: keep the read time
};

// Merges the object held under `json` in *fields (the harvester calls this only when it is a
// non-empty object). `text` is the line's text after multi-line joining and stripping.
//  1. With message_key, `text` is set in the object under that key.
//  2. An object holding only `error` sets the field `message` to `text`.
//  3. With document_id, a string at that dotted key of the object is the document id and is
//     removed from the object.
//  4. Without keys_under_root the object stays under `json`; no time stamp is returned.
//  5. With keys_under_root, `json` is removed, a time value in the field `@timestamp` is taken
//     out as the starting time stamp, and the keys are written with WriteJSONKeys.
// `log` receives WriteJSONKeys's messages; null means the logger "reader_json".
MergedJSON MergeJSONFields(common::MapStr* fields, std::string_view text, const Config& config,
                           const reader::LogFunc& log = nullptr);

// The same merge for an `object` not yet in *fields: the result equals placing it under `json`
// (replacing what is there) and calling MergeJSONFields. With keys_under_root the object goes to
// the root without passing through `json`.
MergedJSON MergeJSONObject(common::MapStr* fields, common::MapStr object, std::string_view text,
                           const Config& config, const reader::LogFunc& log = nullptr);

// Writes decoded `keys` into *fields. *timestamp is set when overwrite_keys takes `@timestamp`.
//  - Without overwrite_keys: `@timestamp` and `@metadata` are dropped, the rest is merged deeply
//    without replacing anything present (an existing value wins, nested objects merge).
//  - With overwrite_keys: `@timestamp` must be an RFC 3339 text, `@metadata` an object (accepted,
//    not carried into the event), `type` a non-empty text not starting with "_" (it becomes the
//    field `type`); a value that breaks these rules is logged at error level and, with
//    add_error_key, recorded in the field `error`. The rest replaces what is present (nested
//    objects merge key by key).
void WriteJSONKeys(common::MapStr* fields, std::optional<common::Time>* timestamp,
                   common::MapStr keys, bool overwrite_keys, bool add_error_key,
                   const reader::LogFunc& log = nullptr);

// The same for an event under construction: its Fields and Timestamp.
void WriteJSONKeys(Event* event, common::MapStr keys, bool overwrite_keys, bool add_error_key,
                   const reader::LogFunc& log = nullptr);

}  // namespace torva::reader::readjson
