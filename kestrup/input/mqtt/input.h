// The "mqtt" input: subscribes to topics of MQTT brokers and turns each received message into an
// event with the fields `message` (the payload as text), `mqtt.duplicate`, `mqtt.message_id`,
// `mqtt.qos`, `mqtt.retained` and `mqtt.topic`, stamped with the time of receipt. After every
// (re)connection it subscribes again, retrying with a back-off of 1 to 8 seconds while the broker
// does not answer within 35 seconds. The input keeps no file states.
#pragma once

#include <memory>

#include "kestrup/channel/outleter.h"
#include "kestrup/input/input.h"
#include "kestrup/input/mqtt/client.h"
#include "platform/status.h"

namespace kestrup::input::mqtt {

// The event of one received message.
torva::Event MessageEvent(const Message& message);

// The factory registered under "mqtt": reads the settings (config.h), loads the TLS settings,
// connects the input's pipeline client and creates the MQTT client (not yet connected).
platform::Result<std::unique_ptr<input::Input>> NewInput(
    const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
    const Context& context);

// The waits of the input and its client; tests shorten them.
struct Timing {
  ClientOptions client;  // only its waits are used
  std::chrono::milliseconds subscribe_timeout = std::chrono::seconds(35);
};

// As NewInput, with other waits.
platform::Result<std::unique_ptr<input::Input>> NewInputWith(
    const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
    const Context& context, const Timing& timing);

platform::Status Register(input::TypeRegistry& types);

}  // namespace kestrup::input::mqtt
