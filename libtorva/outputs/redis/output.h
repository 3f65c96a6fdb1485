// The Redis output ("redis"): events appended to Redis lists or published on channels, under a key
// chosen per event (`key` or `keys`, see outil/selector.h), encoded with the configured codec.
//
// One network client per host and worker, each wrapped in the output's own reconnect back-off;
// with `loadbalance` (the default) every client gets its own pipeline worker, otherwise one of
// them is used at a time (failover).
#pragma once

#include <memory>
#include <string_view>

#include "libtorva/outputs/registry.h"
#include "platform/status.h"

namespace torva::outputs::redis {

inline constexpr std::string_view kOutputType = "redis";

// Settings errors (hosts, URLs, data type, selector, codec, TLS, proxy) are returned.
platform::Result<Group> MakeOutput(IndexManager* im, const torva::Info& info,
                                   std::shared_ptr<Observer> observer, const cfg::Config& section);

// Registers kOutputType; called once at start-up. Fails when the name is taken.
platform::Status RegisterOutput(Registry& registry);

}  // namespace torva::outputs::redis
