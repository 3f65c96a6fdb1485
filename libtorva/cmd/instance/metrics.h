// The instance's metrics: identity in "info" and "state", process figures in the default registry.
#pragma once

#include <memory>

#include "libtorva/monitoring/metrics.h"
#include "libtorva/torva/info.h"

namespace torva::cmd::instance {

// The identity variables that change once the persistent identifier is known.
struct IdentityVars {
  std::shared_ptr<monitoring::String> info_uuid;
  std::shared_ptr<monitoring::String> state_service_id;
  std::shared_ptr<monitoring::Bool> management_enabled;
};

// Registers info.{version,torva,name,hostname,uuid} and state.{service.version, service.name,
// service.id, torva.name, host, management.enabled}. Names already registered (a second instance
// in one process) are kept.
IdentityVars RegisterIdentityMetrics(const Info& info);

// Registers the computed process figures under "torva" and "system" in `registry`.
void RegisterProcessMetrics(monitoring::Registry* registry, const Info& info);

}  // namespace torva::cmd::instance
