// Listener: a stream server ("tcp" or "unix") that cuts each connection's bytes into messages with
// a splitter and hands them to a message callback, with the logging of the network inputs.
//
// All of a listener's connections are served by one task (see transport::StreamServer); a callback
// that blocks stops reading from every connection of that listener until it returns.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "kestrup/inputsource/network.h"
#include "kestrup/inputsource/split.h"
#include "libtorva/common/transport/stream_server.h"
#include "libtorva/logp/logger.h"
#include "platform/status.h"

namespace kestrup::inputsource {

struct ListenerSettings {
  std::chrono::nanoseconds timeout{0};
  size_t max_message_size = 0;
  int max_connections = 0;
};

// Makes the platform listener when the server starts.
using ListenerFactory = std::function<platform::Result<torva::common::transport::Socket>()>;

class Listener {
 public:
  // `family` is "tcp" or "unix"; `log` is the listener's logger (named after the family, with the
  // configured location as a field). `tls` may be null.
  Listener(std::string family, torva::logp::Logger log, ListenerSettings settings,
           ListenerFactory factory, std::shared_ptr<torva::common::transport::ServerTLS> tls,
           Splitter splitter, MessageCallback callback, ServerHooks hooks);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Creates the platform listener and starts serving. Logs "Started listening for TCP
  // connection" (or UNIX).
  platform::Status Start();
  // Closes the listener and every connection and waits for the task (logs "StoppingTCPserver" and
  // "TCP server stopped"). Nothing happens when the listener never started.
  void Stop();

  int Connections() const { return server_ ? server_->Connections() : 0; }
  int Port() const { return server_ ? server_->Port() : 0; }

 private:
  class Handler;

  const std::string family_;
  const std::string upper_;  // the family in capitals, for the messages
  torva::logp::Logger log_;
  ListenerSettings settings_;
  ListenerFactory factory_;
  std::shared_ptr<torva::common::transport::ServerTLS> tls_;
  Splitter splitter_;
  MessageCallback callback_;
  ServerHooks hooks_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<torva::common::transport::StreamServer> server_;
};

}  // namespace kestrup::inputsource
