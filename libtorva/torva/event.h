// Event: the unit that flows from the inputs to the outputs.
//
// `Fields` is the document; `Meta` (addressed as "@metadata") is metadata that never becomes part
// of the document and may be absent; `Private` is the producer's own bookkeeping, never serialised
// and handed back unchanged in acknowledgement callbacks. Events move through the pipeline by move;
// a stage that must not disturb a map another holder still sees clones it first.
#pragma once

#include <any>
#include <optional>
#include <string>
#include <string_view>

#include "libtorva/common/mapstr.h"
#include "libtorva/common/time.h"
#include "platform/status.h"

namespace torva {

// The producer's opaque value carried by an event (kestrup keeps the file state here). Cheap to
// move; the stored type must be copyable.
using Private = std::any;

struct Event {
  common::Time timestamp;
  std::optional<common::MapStr> meta;  // nullopt: no metadata
  common::MapStr fields;
  std::any private_data;  // see torva::Private
  bool time_series = false;

  // Stores `id` under the top-level metadata key "_id", creating the metadata when absent.
  void SetID(std::string id);

  // "@timestamp" yields the timestamp; "@metadata" the metadata map (null when absent, no error);
  // "@metadata.<key>" a dotted lookup in the metadata (null and no error when there is none); any
  // other key a dotted lookup in Fields. The value is copied.
  platform::Result<common::Value> GetValue(std::string_view key) const;

  // Sets a value and returns the replaced one. "@timestamp" takes a Time (else "value is no
  // timestamp"); "@metadata" takes a map and replaces the metadata (else "value is no
  // map[string]interface{} type"); both return null. "@metadata.<key>" puts into the metadata,
  // creating it; any other key puts into Fields.
  platform::Result<common::Value> PutValue(std::string_view key, common::Value value);

  // "@metadata" drops the metadata; "@metadata.<key>" deletes in the metadata when there is one
  // (no effect otherwise); any other key, "@timestamp" included, deletes in Fields.
  platform::Status Delete(std::string_view key);

  // Dotted lookup in the metadata; a lookup error is returned as is, a non-string value yields "".
  platform::Result<std::string> GetMetaStringValue(std::string_view key) const;

  // When `add` is true stores `error` under the plain top-level field key "error".
  void SetErrorWithOption(common::MapStr error, bool add);
};

// The error the agent instance returns for a requested stop, to tell it from a failure.
platform::Status GracefulExit();
bool IsGracefulExit(const platform::Status& status);

}  // namespace torva
