/*
 * Keeps queue types by name behind a reader-writer lock, so lookups can run side by side while a
 * registration has the map to itself.
 */
#include "libtorva/publisher/queue/registry.h"

#include <mutex>
#include <utility>

namespace torva::publisher::queue {

platform::Status Registry::Register(QueueType type) {
  std::unique_lock lock(mu_);
  if (types_.contains(type.name)) {
    return platform::Status::Exists("queue type '" + type.name + "' exists already");
  }
  // Copied first, because the emplace call moves from type and its arguments have no fixed order
  // of evaluation.
  std::string name = type.name;
  types_.emplace(std::move(name), std::make_unique<QueueType>(std::move(type)));
  return platform::Status::OK();
}

const QueueType* Registry::Find(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = types_.find(name);
  return it == types_.end() ? nullptr : it->second.get();
}

Registry& GlobalRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace torva::publisher::queue
