// ReloadRegistry: the components that accept new configurations at run time, by name.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "libtorva/cfgfile/reload_runner.h"
#include "platform/status.h"

namespace torva::cfgfile {

// A name is held by at most one entry across single and list reloadables. Entries are never
// removed. Thread-safe.
class ReloadRegistry {
 public:
  // Fails with "got a nil object" for a null object and with "<name> is already registered" when
  // the name is taken (by either kind).
  platform::Status Register(const std::string& name, std::shared_ptr<Reloadable> obj);
  platform::Status RegisterList(const std::string& name, std::shared_ptr<ReloadableList> list);

  // Null when nothing is registered under `name` as that kind.
  std::shared_ptr<Reloadable> Get(const std::string& name) const;
  std::shared_ptr<ReloadableList> GetList(const std::string& name) const;

 private:
  platform::Status CheckName(const std::string& name) const;  // under mu_

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Reloadable>> confs_;
  std::map<std::string, std::shared_ptr<ReloadableList>> confs_lists_;
};

// The process-wide registry, empty at start.
ReloadRegistry& Registry();

}  // namespace torva::cfgfile
