// UDPServer: the datagram server of the "udp" input and the syslog input over UDP. Each datagram
// is one message; a datagram longer than `max_message_size` arrives cut, with `truncated` set.
//
// Counters (shared by every UDP server of the process): kestrup.input.udp.datagrams.received,
// .truncated (longer than max_message_size) and .dropped (lost by the system while the server
// could not take them: a full pipeline blocks the server, its socket buffer fills).
#pragma once

#include <memory>

#include "kestrup/inputsource/network.h"
#include "kestrup/inputsource/settings.h"
#include "libtorva/common/transport/datagram_receiver.h"
#include "libtorva/logp/logger.h"
#include "platform/status.h"

namespace kestrup::inputsource {

class UDPServer {
 public:
  UDPServer(UDPSettings settings, MessageCallback callback, ServerHooks hooks);
  ~UDPServer();
  UDPServer(const UDPServer&) = delete;
  UDPServer& operator=(const UDPServer&) = delete;

  // Listens on `host` (with `read_buffer`) and starts receiving; logs "Started listening for UDP
  // connection".
  platform::Status Start();
  // Logs "Stopping UDP server", stops receiving and waits, logs "Connection has been closed" and
  // "UDP server stopped".
  void Stop();
  int Port() const { return receiver_ ? receiver_->Port() : 0; }

 private:
  class Handler;

  UDPSettings settings_;
  torva::logp::Logger log_{"udp"};
  std::unique_ptr<Handler> handler_;
  ServerHooks hooks_;
  std::unique_ptr<torva::common::transport::DatagramReceiver> receiver_;
};

}  // namespace kestrup::inputsource
