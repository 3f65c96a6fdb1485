/*
 * Keeps processor constructors by name in two separate maps, one for configurations and one for
 * scripts. Registering wraps a constructor with NewConditional, and the Find methods hand out the
 * wrapped form. No lock is taken here, so registration should be over before other threads look
 * names up.
 */
#include "libtorva/processors/registry.h"

#include <fmt/format.h>

#include <utility>

#include "libtorva/logp/logger.h"
#include "libtorva/processors/conditional.h"

namespace torva::processors {

platform::Status Registry::Register(std::string name, Constructor constructor) {
  logp::Debug("processors", "Register plugin {}", name);
  // Checked first, so a duplicate changes nothing and the earlier constructor stays in use.
  if (constructors_.contains(name)) {
    return platform::Status::Exists(
        fmt::format("plugin {} registration fail {} exists already", name, name));
  }
  // Wrapping here gives each registered processor its `when` support, so neither constructors nor
  // callers handle it. `name` is moved only now because the message above needs it.
  constructors_.emplace(std::move(name), NewConditional(std::move(constructor)));
  return platform::Status::OK();
}

const Constructor* Registry::Find(std::string_view name) const {
  auto it = constructors_.find(name);
  // Points at the map's own entry, so it must not outlive the registry.
  return it == constructors_.end() ? nullptr : &it->second;
}

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> names;
  names.reserve(constructors_.size());
  for (const auto& [name, ctor] : constructors_) names.push_back(name);
  return names;
}

platform::Status Registry::RegisterForScripts(std::string script_name, Constructor constructor) {
  logp::Debug("javascript", "Register script processor {}", script_name);
  // Looks only at the script map: the same name may also be registered for configurations.
  if (script_constructors_.contains(script_name)) {
    return platform::Status::Exists(
        fmt::format("plugin {} registration fail {} exists already", script_name, script_name));
  }
  script_constructors_.emplace(std::move(script_name), NewConditional(std::move(constructor)));
  return platform::Status::OK();
}

const Constructor* Registry::FindForScripts(std::string_view script_name) const {
  auto it = script_constructors_.find(script_name);
  return it == script_constructors_.end() ? nullptr : &it->second;
}

std::vector<std::string> Registry::ScriptNames() const {
  std::vector<std::string> names;
  names.reserve(script_constructors_.size());
  for (const auto& [name, ctor] : script_constructors_) names.push_back(name);
  return names;
}

Registry& GlobalRegistry() {
  // Made on first use, so static initialisers in other files can register in any order. It is
  // never deleted and so stays usable while the program shuts down.
  static Registry* registry = new Registry();
  return *registry;
}

platform::Status RegisterPlugin(std::string name, Constructor constructor) {
  return GlobalRegistry().Register(std::move(name), std::move(constructor));
}

}  // namespace torva::processors
