// The stats endpoint: a small local HTTP server answering with the agent's metrics namespaces.
//
//   auto server = api::NewWithDefaultRoutes(&logger, http_section, api::NamespaceLookup(
//       [](std::string_view n) { return monitoring::GetNamespace(n); }));
//   if (!server.ok()) return server.status().Wrap("could not start the HTTP server for the API");
//   (*server)->Start();
//   ...
//   (*server)->Stop();
//
// Each connection carries one request, served on a thread of its own, and is closed after the
// answer.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "libtorva/api/config.h"
#include "libtorva/api/listener.h"
#include "libtorva/api/router.h"
#include "libtorva/cfg/config.h"
#include "libtorva/logp/logger.h"
#include "platform/status.h"

namespace torva::api {

class Server {
 public:
  // Unpacks `config` (the `http` section; nil: the defaults) over the defaults and opens the
  // listener. Nothing is served until Start. `logger` null means the root logger; the server logs
  // as its child "api". Unpack errors are returned unchanged; listener errors as the host rules
  // give them.
  static platform::Result<std::unique_ptr<Server>> New(const logp::Logger* logger, Router router,
                                                       const cfg::Config& config);

  // Stops (when still running) and waits for requests in progress.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the serving task and returns at once. Call at most once.
  void Start();
  // Closes the listener, which ends the serving task, and returns the close error (a second Stop
  // fails). Requests already accepted complete on their own threads.
  platform::Status Stop();

  // The listener's actual address ("127.0.0.1:5066", or the socket path).
  const std::string& addr() const { return listener_->addr(); }
  const Settings& settings() const { return settings_; }

 private:
  Server(logp::Logger logger, Router router, Settings settings, std::unique_ptr<Listener> listener);
  void Serve();
  void ServeConnection(int fd);
  void ReapConnections(bool all);

  const logp::Logger logger_;
  const Router router_;
  const Settings settings_;
  std::unique_ptr<Listener> listener_;
  std::jthread serving_;

  struct Connection {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex conns_mu_;
  std::list<Connection> conns_;
};

// Builds the default routes from `lookup` and calls Server::New.
platform::Result<std::unique_ptr<Server>> NewWithDefaultRoutes(const logp::Logger* logger,
                                                               const cfg::Config& config,
                                                               const NamespaceLookup& lookup);

}  // namespace torva::api
