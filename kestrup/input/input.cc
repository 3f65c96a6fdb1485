/*
 * Keeps the factories of input types in a map behind one mutex. Register turns away an empty name,
 * an empty function and a name already taken, so nothing here replaces or removes an entry. That
 * is what lets Find return a pointer into the map that is used after the lock is released.
 */
#include "kestrup/input/input.h"

#include <fmt/format.h>

#include "libtorva/logp/logger.h"

namespace kestrup::input {

platform::Status TypeRegistry::Register(const std::string& name, Factory factory) {
  torva::logp::Logger log("registry");
  log.Infow("Registering input factory", {{"input", name}});
  if (name.empty()) {
    return platform::Status::Invalid("Error registering input: name cannot be empty");
  }
  if (!factory) {
    return platform::Status::Invalid(
        fmt::format("Error registering input '{}': factory cannot be empty", name));
  }
  std::lock_guard lock(mu_);
  if (factories_.contains(name)) {
    return platform::Status::Exists(
        fmt::format("Error registering input '{}': already registered", name));
  }
  factories_.emplace(name, std::move(factory));
  log.Infow("Successfully registered input", {{"input", name}});
  return platform::Status::OK();
}

const Factory* TypeRegistry::Find(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = factories_.find(name);
  // Later inserts do not move std::map nodes, so the pointer stays valid.
  return it == factories_.end() ? nullptr : &it->second;
}

TypeRegistry& TypeRegistry::Global() {
  static TypeRegistry registry;
  return registry;
}

}  // namespace kestrup::input
