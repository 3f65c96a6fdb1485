// add_process_metadata: copies what the system tells about a process (name, title, executable,
// arguments, ids, start time) and its container id into events that name the process by id.
//
// The process id comes from the first of `match_pids` that the event holds (an integer, or a
// text holding a decimal integer). Process metadata is cached process-wide for 30 seconds after
// each lookup, failures included; container ids per instance for `cgroup_cache_expire_time`
// after their last use.
#pragma once

#include <memory>

#include "libtorva/cfg/config.h"
#include "libtorva/processors/add_process_metadata/cid_provider.h"
#include "libtorva/processors/add_process_metadata/process_cache.h"
#include "libtorva/processors/registry.h"
#include "platform/status.h"

namespace torva::processors::add_process_metadata {

// Registers `add_process_metadata` (and `AddProcessMetadata` for scripts).
platform::Status Register(Registry& registry);

// Builds the processor on a given process cache and cgroup reader (tests pass their own).
platform::Result<std::shared_ptr<Processor>> New(
    const cfg::Config& settings, ProcessCache& cache = ProcessCache::Shared(),
    CidProvider::CgroupReader cgroups = platform::ReadCgroupPaths);

}  // namespace torva::processors::add_process_metadata
