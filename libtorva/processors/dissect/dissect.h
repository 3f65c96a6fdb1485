// The dissect processor: splits one text field of an event by a tokenizer (dissector.h) and writes
// the parts under `target_prefix`.
//
// A text that does not fit the tokenizer leaves the event as it was apart from the tag
// "dissect_parsing_error" in "log.flags", and the split's error is returned with it. A part whose
// target key already holds a value (unless `overwrite_keys`) leaves the event's fields exactly as
// they were and fails with "cannot override existing key with `<key>`". The event is never dropped.
#pragma once

#include <memory>

#include "libtorva/cfg/config.h"
#include "libtorva/processors/registry.h"
#include "platform/status.h"

namespace torva::processors::dissect {

// Builds the processor from its settings (config.h); tokenizer errors carry the setting's path.
platform::Result<std::shared_ptr<Processor>> New(const cfg::Config& settings);

// Registers `dissect`, guarded by its key checks.
platform::Status Register(Registry& registry);

}  // namespace torva::processors::dissect
