/*
 * Maps output type names to factories and turns a configuration section into a group of clients.
 * Registering takes the lock exclusively while lookups share it, and Load runs the factory only
 * after Find has let the lock go. The other functions serve the factories: one expands the host
 * list by worker count, the others pack finished clients into a Group.
 */
#include "libtorva/outputs/registry.h"

#include <mutex>

#include "libtorva/outputs/failover.h"

namespace torva::outputs {

platform::Status Registry::Register(std::string name, Factory factory) {
  std::unique_lock lock(mu_);
  if (factories_.contains(name)) {
    return platform::Status::Exists("output type  '" + name + "' exists already");
  }
  factories_.emplace(std::move(name), std::move(factory));
  return platform::Status::OK();
}

// The returned pointer outlives the lock. That holds because map nodes do not move on insertion
// and the registry has no way to remove or replace an entry.
const Factory* Registry::Find(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = factories_.find(name);
  return it == factories_.end() ? nullptr : &it->second;
}

platform::Result<Group> Registry::Load(IndexManager* im, std::shared_ptr<Observer> observer,
                                       std::string_view name, const cfg::Config& section,
                                       const torva::Info& info) const {
  const Factory* factory = Find(name);
  if (factory == nullptr) {
    return platform::Status::Invalid("output type " + std::string(name) + " undefined");
  }
  if (observer == nullptr) observer = NewNilObserver();
  return (*factory)(im, info, std::move(observer), section);
}

Registry& GlobalRegistry() {
  // Allocated once and never deleted, so it stays usable while other static objects are being
  // destroyed at exit.
  static Registry* registry = new Registry();
  return *registry;
}

Group SuccessNet(bool load_balance, int batch_size, int retry,
                 std::vector<std::shared_ptr<NetworkClient>> clients) {
  Group g;
  g.batch_size = batch_size;
  g.retry = retry;
  // A single client gains nothing from failover and is passed on bare. An empty list without load
  // balancing falls through both branches and gives a group with no clients.
  if (load_balance || clients.size() == 1) {
    g.clients.assign(clients.begin(), clients.end());
  } else if (!clients.empty()) {
    g.clients.push_back(std::make_shared<FailoverClient>(std::move(clients)));
  }
  return g;
}

Group Success(int batch_size, int retry, std::vector<std::shared_ptr<Client>> clients) {
  return Group{std::move(clients), batch_size, retry};
}

namespace {
struct HostList {
  std::vector<std::string> hosts;
  int worker = 1;
  static void Describe(cfg::Record<HostList>& r) {
    r.Field("hosts", &HostList::hosts, "required");
    r.Field("worker", &HostList::worker, "min=1");
  }
};
}  // namespace

platform::Result<std::vector<std::string>> ReadHostList(const cfg::Config& section) {
  HostList h;
  SKARVEL_RETURN_IF_ERROR(section.Unpack(&h));
  if (h.worker == 1) return h.hosts;
  std::vector<std::string> out;
  // Unpack has already refused a worker count below 1, so the cast cannot wrap a negative number.
  out.reserve(h.hosts.size() * static_cast<size_t>(h.worker));
  for (const std::string& host : h.hosts) out.insert(out.end(), h.worker, host);
  return out;
}

}  // namespace torva::outputs
