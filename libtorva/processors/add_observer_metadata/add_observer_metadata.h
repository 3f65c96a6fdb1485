// add_observer_metadata: adds facts about the observing host under "observer": its host name,
// (with `netinfo.enabled`) the IP and hardware addresses of its interfaces, and the configured
// `geo` fields under "observer.geo". An event that already has "observer" is left as it is unless
// `overwrite` is on, which replaces the whole "observer" value. The facts are cached for
// `cache.ttl`; a failure to read them drops the event.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "libtorva/cfg/config.h"
#include "libtorva/processors/add_host_metadata/facts.h"
#include "libtorva/processors/registry.h"
#include "platform/status.h"

namespace torva::processors::add_observer_metadata {

// Registers `add_observer_metadata`.
platform::Status Register(Registry& registry);

// The processor's settings.
struct ObserverSettings {
  bool overwrite = false;
  bool netinfo_enabled = true;
  std::chrono::nanoseconds cache_ttl = std::chrono::minutes(5);
  std::optional<add_host_metadata::GeoConfig> geo;
  static void Describe(cfg::Record<ObserverSettings>& r) {
    r.Field("overwrite", &ObserverSettings::overwrite);
    r.Field("netinfo.enabled", &ObserverSettings::netinfo_enabled);
    r.Field("cache.ttl", &ObserverSettings::cache_ttl);
    r.Field("geo", &ObserverSettings::geo);
  }
};

// The observer's facts under "observer", as the processor adds them.
platform::Result<common::MapStr> LoadObserverFacts(const ObserverSettings& settings);

}  // namespace torva::processors::add_observer_metadata
