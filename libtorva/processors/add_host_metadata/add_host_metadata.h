// add_host_metadata: adds facts about the machine the agent runs on under "host": name, processor
// architecture, operating system and kernel, machine identifier, whether it runs in a container,
// and (with `netinfo.enabled`) the IP and hardware addresses of its interfaces, plus the
// configured `geo` fields under "host.geo". The facts are cached for `cache.ttl`. A failure to read
// them drops the event.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "libtorva/cfg/config.h"
#include "libtorva/processors/add_host_metadata/facts.h"
#include "libtorva/processors/registry.h"
#include "platform/status.h"

namespace torva::processors::add_host_metadata {

// Registers `add_host_metadata`.
platform::Status Register(Registry& registry);

// The processor's settings.
struct HostSettings {
  bool netinfo_enabled = true;
  std::chrono::nanoseconds cache_ttl = std::chrono::minutes(5);
  std::optional<GeoConfig> geo;
  std::string name;
  static void Describe(cfg::Record<HostSettings>& r) {
    r.Field("netinfo.enabled", &HostSettings::netinfo_enabled);
    r.Field("cache.ttl", &HostSettings::cache_ttl);
    r.Field("geo", &HostSettings::geo);
    r.Field("name", &HostSettings::name);
  }
};

// Builds the processor with its own source of facts instead of the host's (for tests). `loader`
// receives the processor's settings.
using HostLoader = std::function<platform::Result<common::MapStr>(const HostSettings&)>;
platform::Result<std::shared_ptr<Processor>> NewWithLoader(const cfg::Config& settings,
                                                           HostLoader loader);

// The host's facts under "host", as the processor adds them.
platform::Result<common::MapStr> LoadHostFacts(const HostSettings& settings);

}  // namespace torva::processors::add_host_metadata
