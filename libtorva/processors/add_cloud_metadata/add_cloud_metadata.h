// add_cloud_metadata: adds to every event a `cloud` object describing the virtual machine the
// agent runs on (provider, instance, machine type, region, zone, and where the provider tells,
// account, image and project).
//
// Right after construction a task asks every selected provider's instance metadata service at
// once; the first complete answer wins and the detection ends after `timeout` at the latest.
// Events wait for the detection to finish (the first ones up to `timeout`), then get the object,
// unless they have a `cloud` field and `overwrite` is false.
#pragma once

#include <memory>

#include "libtorva/cfg/config.h"
#include "libtorva/processors/registry.h"
#include "platform/status.h"

namespace torva::processors::add_cloud_metadata {

// Registers `add_cloud_metadata` (and `AddCloudMetadata` for scripts).
platform::Status Register(Registry& registry);

platform::Result<std::shared_ptr<Processor>> New(const cfg::Config& settings);

}  // namespace torva::processors::add_cloud_metadata
