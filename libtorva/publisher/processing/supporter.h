// The supporter that builds each pipeline client's processing chain.
//
// Built once at start from the agent's merged configuration, it holds what all chains share: the
// built-in fields of its modifiers, the global `fields` (placed at the root with
// `fields_under_root`, else under "fields"), the global `tags` and the global `processors`. Create
// then assembles one client's chain, a group titled "processPipeline", in this fixed order (steps
// without content are left out):
//   1. generalizeEvent (unless normalisation is off): drops events without fields, normalises the
//      rest; null entries go unless the client sets KeepNull
//   2. @metadata: the client's Meta merged into the event's metadata
//   3. add_tags: the global tags, then the client's tags
//   4. add_fields (overwriting): the client's Fields, overwritten by the global fields, overwritten
//      by the client's own `fields` (at the root or under "fields")
//   5. dynamicFields: the client's DynamicFields as they are when the event passes
//   6. the client's processors, as a group titled "client"
//   7. add_fields (not overwriting): the built-in fields, without "host" when DisableHost is set
//   8. the global processors, as a group titled "global"
//   9. timeseries, with `timeseries.enabled`
//  10. debugPrint, when the "processors" logger writes debug records at the time Create is called
//  11. dropDisabled, when publishing is disabled
// A processor error never stops the chain unless the processor also drops the event; errors are
// logged at debug level only. Chains are immutable and safe to run from several threads; nothing
// an event receives is shared with the chain or with other events.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/processors/registry.h"
#include "libtorva/publisher/pipeline/supporter.h"
#include "libtorva/publisher/processing/modifiers.h"
#include "libtorva/torva/info.h"
#include "platform/status.h"

namespace torva::publisher::processing {

// Builds a supporter from the agent's identity and its merged configuration, reading from its
// root `fields`, `fields_under_root`, `tags`, `processors` and `timeseries.enabled`. Fails with the
// configuration reader's error when these cannot be read, and with "error initializing
// processors: <cause>" when the processors cannot be built.
using SupportFactory =
    std::function<platform::Result<std::shared_ptr<publisher::pipeline::Supporter>>(
        const torva::Info& info, const cfg::Config& agent_config)>;

// The general factory: normalisation on or off, and the modifiers in order. Processors are built
// from `registry` (the process-wide one when null), which must outlive the factory.
SupportFactory MakeDefaultSupport(bool normalize, std::vector<std::shared_ptr<Modifier>> modifiers,
                                  const processors::Registry* registry = nullptr);

// MakeDefaultSupport with the default modifiers (WithUCX, WithHost, WithAgentMeta).
SupportFactory MakeDefaultTorvaSupport(bool normalize,
                                       const processors::Registry* registry = nullptr);

// The program's supporter: normalisation on, default modifiers, the process-wide registry (filled
// by RegisterBuiltinProcessors before this is called).
platform::Result<std::shared_ptr<publisher::pipeline::Supporter>> NewSupporter(
    const torva::Info& info, const cfg::Config& agent_config);

}  // namespace torva::publisher::processing
