// The "kafka" input: consumes topics as a member of a consumer group and turns every record into
// one event (or one per element of a JSON list inside it, with `expand_event_list_from_field`):
// `message`, and `kafka.topic`, `kafka.partition`, `kafka.offset`, `kafka.key`,
// `kafka.block_timestamp` and `kafka.headers` as the protocol `version` allows (events.h). Offsets
// are committed only for records whose events the output acknowledged (consumer.h), so a crash
// loses nothing and repeats only what was not yet acknowledged.
#pragma once

#include <memory>

#include "kestrup/channel/outleter.h"
#include "kestrup/input/input.h"
#include "platform/status.h"

namespace kestrup::input::kafka {

// The waits that tests shorten.
struct Timing {
  std::chrono::milliseconds commit_interval{1000};
  std::chrono::milliseconds connect_timeout{10'000};
};

// The factory registered under "kafka": reads the settings (config.h), checks the client
// properties with librdkafka ("Invalid kafka configuration: <why>" at error level), and connects
// the input's pipeline client with the acknowledgement callback, a close signal tied to the
// input's done signal and `wait_close`.
platform::Result<std::unique_ptr<input::Input>> NewInput(
    const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
    const Context& context);

platform::Result<std::unique_ptr<input::Input>> NewInputWith(
    const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
    const Context& context, const Timing& timing);

platform::Status Register(input::TypeRegistry& types);

}  // namespace kestrup::input::kafka
