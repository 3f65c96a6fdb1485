// Writing decoded JSON keys into an event's top level.
#pragma once

#include "libtorva/common/mapstr.h"
#include "libtorva/logp/logger.h"
#include "libtorva/torva/event.h"

namespace torva::processors::actions {

// Without `overwrite_keys`: drops "@timestamp" and "@metadata" from `keys` and merges the rest into
// the fields without replacing what is there. With it: "@timestamp" (an RFC 3339 text) becomes the
// event's time stamp, a "@metadata" map is accepted and dropped, a "type" text that is not empty
// and does not start with "_" sets the field "type"; the rest is merged replacing existing values.
// Problems are logged at error level and, with `add_error_key`, recorded in the field "error" as
// {"message": ..., "type": "json"}.
void WriteJSONKeys(torva::Event* event, common::MapStr keys, bool overwrite_keys,
                   bool add_error_key, const logp::Logger& log);

}  // namespace torva::processors::actions
