// The output registry: output types by name, the group of clients a type's factory returns, and
// building blocks for factories.
//
// Output types are registered by explicit calls from one place at start-up, before the
// configuration is read; a name registered twice is a start-up failure.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/outputs/batch.h"
#include "libtorva/outputs/observer.h"
#include "libtorva/torva/info.h"
#include "platform/status.h"

namespace torva::outputs {

// Chooses index names for the search-server outputs; opaque to all other outputs.
class IndexManager;

// What a factory returns: one pipeline worker runs per client.
struct Group {
  std::vector<std::shared_ptr<Client>> clients;
  // Events the pipeline asks the queue for per batch; 0 or less: all available.
  int batch_size = 0;
  // How often a failed batch may be retried before its unguaranteed events are given up.
  int retry = 0;
};

// Builds a type's group from its configuration section. `observer` is never null.
using Factory = std::function<platform::Result<Group>(IndexManager* im, const torva::Info& info,
                                                      std::shared_ptr<Observer> observer,
                                                      const cfg::Config& section)>;

class Registry {
 public:
  // "output type  '<name>' exists already" when the name is taken.
  platform::Status Register(std::string name, Factory factory);
  // Null when unknown.
  const Factory* Find(std::string_view name) const;

  // Calls the factory of `name` with `section`: "output type <name> undefined" for an unknown name.
  // A null observer is replaced by one that does nothing.
  platform::Result<Group> Load(IndexManager* im, std::shared_ptr<Observer> observer,
                               std::string_view name, const cfg::Config& section,
                               const torva::Info& info) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Factory, std::less<>> factories_;
};

// The process-wide registry.
Registry& GlobalRegistry();

// A group of network clients. With `load_balance` every client gets its own worker; without it one
// client is used as it is and several are wrapped into one failover client.
Group SuccessNet(bool load_balance, int batch_size, int retry,
                 std::vector<std::shared_ptr<NetworkClient>> clients);
// A group of plain clients.
Group Success(int batch_size, int retry, std::vector<std::shared_ptr<Client>> clients);

// Reads `hosts` (list of strings, required) and `worker` (at least 1, default 1) from `section`
// and returns each host repeated `worker` times in order.
platform::Result<std::vector<std::string>> ReadHostList(const cfg::Config& section);

}  // namespace torva::outputs
