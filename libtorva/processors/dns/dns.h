// dns: reverse lookups (PTR) of IP addresses held in event fields, written into other fields.
//
// Each processor queries its configured name servers directly over UDP, in order, and caches
// answers for their records' lifetime and failures for `cacheconfig.failure_cache.ttl`. Lookups
// are synchronous: the event waits. Failures never fail the event: they add `tag_on_failure`
// once per event and show in the debug log. Each instance numbers itself from a process-wide
// counter N and keeps its metrics in the registry "processor.dns.N" of the default tree.
#pragma once

#include <chrono>
#include <memory>

#include "libtorva/cfg/config.h"
#include "libtorva/processors/dns/cache.h"
#include "libtorva/processors/dns/config.h"
#include "libtorva/processors/dns/resolver.h"
#include "libtorva/processors/registry.h"
#include "platform/status.h"

namespace torva::processors::dns {

// Registers `dns` (and `DNS` for scripts).
platform::Status Register(Registry& registry);

// Builds the processor from its settings; `clock` drives the caches (tests pass their own).
platform::Result<std::shared_ptr<Processor>> New(
    const cfg::Config& settings, PtrLookupCache::Clock clock = std::chrono::steady_clock::now);

}  // namespace torva::processors::dns
