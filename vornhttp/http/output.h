// The HTTP batch output, known by the output type name "http".
#pragma once

#include "libtorva/outputs/registry.h"
#include "platform/status.h"

namespace vornhttp::http {

inline constexpr const char* kOutputType = "http";
// Retries of a failed batch before its unguaranteed events are given up.
inline constexpr int kRetry = 10;

// Reads the `output.http` section and returns a load-balanced group of Settings::kWorkers clients
// with the configured batch size and kRetry. The clients share one SendPacer, so that after
// failures they try the collector one at a time (see Client::Publish).
platform::Result<torva::outputs::Group> MakeOutput(
    torva::outputs::IndexManager* im, const torva::Info& info,
    std::shared_ptr<torva::outputs::Observer> observer, const torva::cfg::Config& section);

// Registers the output under kOutputType; called once at start-up. Fails when the name is taken.
platform::Status RegisterOutput(torva::outputs::Registry& registry);

}  // namespace vornhttp::http
