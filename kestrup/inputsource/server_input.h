// ServerInput: the input side shared by the network inputs ("tcp", "udp", "unix", "syslog"): one
// pipeline client, one server started by the first Run and stopped by Stop, and the way messages
// become events on their way to the pipeline.
//
// The server's task hands events to a buffered sub-outlet and flushes it after every burst, so
// the task pays one wake-up per burst, not per event. When the pipeline is full the sub-outlet
// blocks the task: stream servers stop reading (TCP flow control holds the senders back) and the
// UDP server stops receiving (the system drops datagrams, which are counted). Stop releases a
// blocked task by closing the sub-outlet.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kestrup/channel/outleter.h"
#include "kestrup/harvester/registry.h"
#include "kestrup/input/input.h"
#include "kestrup/inputsource/network.h"
#include "libtorva/logp/logger.h"
#include "libtorva/torva/event.h"
#include "platform/status.h"

namespace kestrup::inputsource {

// What a network input runs: a Listener or a UDPServer.
class Server {
 public:
  virtual ~Server() = default;
  virtual platform::Status Start() = 0;
  virtual void Stop() = 0;
};

// Adapts a server type with Start and Stop.
template <typename S>
class ServerOf : public Server {
 public:
  explicit ServerOf(std::unique_ptr<S> s) : s_(std::move(s)) {}
  platform::Status Start() override { return s_->Start(); }
  void Stop() override { s_->Stop(); }
  S& get() { return *s_; }

 private:
  std::unique_ptr<S> s_;
};

// The log texts of one input type.
struct InputTexts {
  torva::logp::Logger log;  // "input.tcp" with its field, for example
  std::string starting;     // "Starting TCP input"
  std::string stopping;     // "Stopping TCP input"
  // Logs a failed start.
  std::function<void(const torva::logp::Logger&, const platform::Status&)> start_failed;
  // Whether a failed start still counts as started (then Stop stops the server).
  bool started_on_failure = true;
  // Whether Stop logs `stopping` only when the input was started.
  bool stopping_only_when_started = false;
};

class ServerInput : public input::Input {
 public:
  // Connects one pipeline client whose configuration carries only the context's dynamic fields.
  static platform::Result<std::shared_ptr<channel::Outleter>> Connect(
      const torva::cfg::Config& settings, channel::Connector& connector,
      const input::Context& context);

  // `outlet` is the input's connected outlet; the server comes with SetServer, made with Send as
  // its message sink and Hooks.
  ServerInput(InputTexts texts, std::shared_ptr<channel::Outleter> outlet);
  ~ServerInput() override;

  // Sends one event; an error once the outlet is closed ("input outlet closed").
  platform::Status Send(torva::Event event) { return forwarder_.Send(std::move(event)); }
  // The hooks the server calls: flush after every burst, release while stopping.
  ServerHooks Hooks();
  void SetServer(std::unique_ptr<Server> server) { server_ = std::move(server); }
  Server* server() { return server_.get(); }

  // Starts the server once (logs `starting`, and a failure through `start_failed`).
  void Run() override;
  // Stops the server, then closes the outlet; only the first call acts.
  void Stop() override;
  void Wait() override { Stop(); }

 private:
  InputTexts texts_;
  std::shared_ptr<channel::Outleter> outlet_;
  std::shared_ptr<channel::Outleter> sub_;
  harvester::Forwarder forwarder_;
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  bool started_ = false;
  bool stopped_ = false;  // the outlet is closed: the input is done
};

}  // namespace kestrup::inputsource
