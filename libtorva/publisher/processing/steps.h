// The chain's own steps, each a Processor. Every step that adds a map of the chain to an event
// copies what it adds, so no event ever shares data with the chain or with another event.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "libtorva/common/mapstr.h"
#include "libtorva/publisher/client.h"
#include "libtorva/publisher/processor.h"
#include "libtorva/torva/info.h"

namespace torva::publisher::processing {

// Merges a copy of `from` into `to` recursively: nested maps merge; any other value of `from`
// replaces the one in `to` with `overwrite`, and is otherwise set only where its key is absent (a
// key holding null counts as present; a non-map value in `to` gives way to a map of `from`).
// The result equals to->DeepUpdate(from.Clone()) or DeepUpdateNoOverwrite(from.Clone()), without
// copying what is not written.
void DeepMergeFrom(common::MapStr* to, const common::MapStr& from, bool overwrite);

// "generalizeEvent": drops an event whose fields are empty (the pipeline still acknowledges it in
// its place); otherwise normalises the fields into the generic form the outputs expect, leaving
// out map entries that hold null unless `keep_null`. Room for `added_keys` more top-level keys is
// reserved, so that the later steps' additions do not grow the map one step at a time.
std::shared_ptr<publisher::Processor> NewGeneralizeEvent(bool keep_null, size_t added_keys = 0);

// "@metadata": merges `meta` into the event's metadata, overwriting; an event without metadata
// gets a copy of `meta`.
std::shared_ptr<publisher::Processor> NewMetadataStep(common::MapStr meta);

// "add_tags=a,b": appends `tags` to the list field "tags" (created when absent). A "tags" field
// that holds something other than a list leaves the event as it is.
std::shared_ptr<publisher::Processor> NewAddTagsStep(std::vector<std::string> tags);

// "add_fields=<JSON of fields>": merges `fields` into the event's fields; with `overwrite` the
// configured values win, otherwise the event's own values do.
std::shared_ptr<publisher::Processor> NewAddFieldsStep(common::MapStr fields, bool overwrite);

// "dynamicFields": merges the current content of `fields`, read once per event, into the event's
// fields, overwriting.
std::shared_ptr<publisher::Processor> NewDynamicFieldsStep(
    std::shared_ptr<publisher::DynamicFields> fields);

// "debugPrint": logs every event at debug level under "processors" as "Publish event: <JSON>"
// (indented document with @timestamp, @metadata and the fields); the event passes unchanged.
std::shared_ptr<publisher::Processor> NewDebugPrint(const torva::Info& info);

// "dropDisabled": drops every event (publishing is disabled).
std::shared_ptr<publisher::Processor> NewDropDisabled();

// "timeseries": marks every event as a time-series event.
std::shared_ptr<publisher::Processor> NewTimeSeries();

}  // namespace torva::publisher::processing
