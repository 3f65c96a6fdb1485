/*
 * Keeps a map from codec name to factory behind a reader/writer lock and turns an output's codec
 * selection into a ready codec. Registration has to come first: CreateEncoder looks the name up,
 * then runs the factory it finds on the selected settings and the agent info. An unknown name is
 * an error, never a fallback to json.
 */
#include "libtorva/outputs/codec/codec.h"

#include <mutex>

#include "libtorva/outputs/codec/format.h"
#include "libtorva/outputs/codec/json.h"

namespace torva::outputs::codec {

platform::Status Registry::Register(std::string name, Factory factory) {
  std::unique_lock lock(mu_);
  if (factories_.contains(name)) {
    return platform::Status::Exists("output codec '" + name + "' already registered ");
  }
  factories_.emplace(std::move(name), std::move(factory));
  return platform::Status::OK();
}

const Factory* Registry::Find(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = factories_.find(name);
  // The pointer stays usable after the lock is released: later inserts do not move map nodes, and
  // the registry has no way to erase one.
  return it == factories_.end() ? nullptr : &it->second;
}

Registry& GlobalRegistry() {
  // Never deleted, so the registry can still be used while other statics are destroyed at exit.
  static Registry* registry = new Registry();
  return *registry;
}

platform::Status RegisterBuiltinCodecs(Registry& registry) {
  SKARVEL_RETURN_IF_ERROR(registry.Register(std::string(kJsonCodec), &MakeJsonCodec));
  return registry.Register(std::string(kFormatCodec), &MakeFormatCodec);
}

platform::Result<std::unique_ptr<Codec>> CreateEncoder(const torva::Info& info,
                                                       const cfg::ConfigNamespace& selection,
                                                       const Registry& registry) {
  const std::string name = selection.IsSet() ? selection.Name() : std::string(kDefaultCodec);
  const Factory* factory = registry.Find(name);
  if (factory == nullptr) {
    return platform::Status::Invalid("'" + name + "' output codec is not available");
  }
  return (*factory)(selection.Config(), info);
}

}  // namespace torva::outputs::codec
