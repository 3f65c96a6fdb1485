// The pipeline-server output ("ferrow"): events as JSON documents in windows of a framed,
// acknowledged batch protocol over TCP (optionally TLS, optionally through a SOCKS5 proxy).
//
// One network client per host and worker, each wrapped in the reconnect back-off; with
// `loadbalance` every client gets its own pipeline worker, otherwise one of them is used at a
// time (failover). `pipelining` 0 selects the synchronous client, more the pipelining one.
#pragma once

#include <memory>
#include <string_view>

#include "libtorva/outputs/registry.h"
#include "platform/status.h"

namespace torva::outputs::ferrow {

inline constexpr std::string_view kOutputType = "ferrow";

platform::Result<Group> MakeOutput(IndexManager* im, const torva::Info& info,
                                   std::shared_ptr<Observer> observer, const cfg::Config& section);

// Registers kOutputType; called once at start-up. Fails when the name is taken.
platform::Status RegisterOutput(Registry& registry);

}  // namespace torva::outputs::ferrow
