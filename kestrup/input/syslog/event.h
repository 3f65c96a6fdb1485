// Syslog messages as events.
#pragma once

#include <string_view>

#include "kestrup/input/syslog/rfc3164.h"
#include "kestrup/inputsource/network.h"
#include "libtorva/torva/event.h"

namespace kestrup::input::syslog {

// "Emergency" ... "Debug" for 0 to 7; "" for anything else.
std::string_view SeverityLabel(int severity);
// "kernel" ... "local7" for 0 to 23; "" for anything else.
std::string_view FacilityLabel(int facility);

// The event of one received message. A parsed message (Message::IsValid) gives its time stamp,
// `message` (line feeds at its end removed), `hostname`, `process.pid`/`process.program`,
// `syslog.priority`, `syslog.facility`, `syslog.facility_label`, `event.severity`,
// `syslog.severity_label` (the last five only with a priority) and the top-level key
// "event.sequence"; `syslog` and `event` are always there. Any other message is logged at error
// level ("can't parse event as syslog rfc3164") and becomes an event with the time of receipt and
// the raw text as `message`. Both carry the metadata `truncated` and, when the sender is known,
// `log.source.address`.
torva::Event NewEvent(std::string_view raw, const inputsource::NetworkMetadata& metadata);

}  // namespace kestrup::input::syslog
