// The queue types a pipeline can be loaded with, by the name that the `queue` section of the
// configuration gives them ("mem", "spool").
//
// Types are registered by explicit calls from one place at start-up, before the configuration is
// read; a name registered twice is a start-up failure.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "libtorva/cfg/config.h"
#include "libtorva/logp/logger.h"
#include "libtorva/publisher/queue/queue.h"
#include "platform/status.h"

namespace torva::publisher::queue {

enum class Stability { kExperimental, kBeta, kStable };

// Builds a queue from its configuration section. `listener` may be null and otherwise outlives the
// queue; `log` is the pipeline's logger when it has one.
using Factory = std::function<platform::Result<std::unique_ptr<Queue>>(
    ACKListener* listener, const std::optional<logp::Logger>& log, const cfg::Config& section)>;

struct QueueType {
  std::string name;
  Factory factory;
  std::string display_name;
  std::string description;
  Stability stability = Stability::kStable;
  bool deprecated = false;
};

class Registry {
 public:
  // "queue type '<name>' exists already" when the name is taken.
  platform::Status Register(QueueType type);
  // Null when unknown.
  const QueueType* Find(std::string_view name) const;

 private:
  mutable std::shared_mutex mu_;
  // Entries are never removed, so pointers to them stay valid.
  std::map<std::string, std::unique_ptr<QueueType>, std::less<>> types_;
};

// The process-wide registry.
Registry& GlobalRegistry();

}  // namespace torva::publisher::queue
