/*
 * Holds reloadable components in two maps, one for single targets and one for list targets, under
 * a shared mutex. Registration takes the lock exclusively and treats both maps as one set of
 * names, while lookups share it and search just their own map.
 */
#include "libtorva/cfgfile/reload_registry.h"

#include <fmt/format.h>

#include <mutex>

namespace torva::cfgfile {

platform::Status ReloadRegistry::CheckName(const std::string& name) const {
  if (confs_.contains(name) || confs_lists_.contains(name)) {
    return platform::Status::Exists(fmt::format("{} is already registered", name));
  }
  return platform::Status::OK();
}

platform::Status ReloadRegistry::Register(const std::string& name,
                                          std::shared_ptr<Reloadable> obj) {
  std::unique_lock lock(mu_);
  if (obj == nullptr) return platform::Status::Invalid("got a nil object");
  // Checked under the same exclusive lock as the insertion, so two threads cannot both find a name
  // free and then both claim it.
  SKARVEL_RETURN_IF_ERROR(CheckName(name));
  confs_.emplace(name, std::move(obj));
  return platform::Status::OK();
}

platform::Status ReloadRegistry::RegisterList(const std::string& name,
                                              std::shared_ptr<ReloadableList> list) {
  std::unique_lock lock(mu_);
  if (list == nullptr) return platform::Status::Invalid("got a nil object");
  SKARVEL_RETURN_IF_ERROR(CheckName(name));
  confs_lists_.emplace(name, std::move(list));
  return platform::Status::OK();
}

std::shared_ptr<Reloadable> ReloadRegistry::Get(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = confs_.find(name);
  // The returned pointer shares ownership, so the caller uses the object after the lock is
  // released.
  return it == confs_.end() ? nullptr : it->second;
}

std::shared_ptr<ReloadableList> ReloadRegistry::GetList(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = confs_lists_.find(name);
  return it == confs_lists_.end() ? nullptr : it->second;
}

ReloadRegistry& Registry() {
  // Never deleted, so destructors of other static objects can still use it while the process
  // exits.
  static ReloadRegistry* registry = new ReloadRegistry();  // lives for the whole process
  return *registry;
}

}  // namespace torva::cfgfile
