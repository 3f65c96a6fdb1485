// What the network servers hand over with each message, and the callbacks they call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libtorva/common/transport/tls.h"
#include "platform/status.h"

namespace kestrup::inputsource {

struct NetworkMetadata {
  std::string remote_addr;  // the peer as host:port; empty for Unix-domain sockets
  bool truncated = false;   // set only by the UDP server
  std::optional<torva::common::transport::TLSInfo> tls;  // TLS connections, after the handshake
};

// Called on the server's task for every message; may block while the pipeline is full. An error
// (the outlet was closed) ends the connection it came from; the UDP server ignores it.
using MessageCallback =
    std::function<platform::Status(std::string_view message, const NetworkMetadata& metadata)>;

// Called on the server's task after each burst of messages, so that a sender that defers waking
// its forwarder can flush; and once while stopping, to release a callback blocked by a full
// pipeline (the inputs close their sub-outlet there). Either may be empty.
struct ServerHooks {
  std::function<void()> flush;
  std::function<void()> release;
};

}  // namespace kestrup::inputsource
