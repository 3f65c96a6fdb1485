/*
 * Keeps one process-wide table of named metric roots, and the time the process loaded. A missing
 * entry is built under one lock; its registry is built separately, on first request.
 */
#include "libtorva/monitoring/namespace.h"

#include <map>

namespace torva::monitoring {
namespace {

const std::chrono::steady_clock::time_point g_start_time = std::chrono::steady_clock::now();

}  // namespace

Registry* Namespace::GetRegistry() {
  std::call_once(once_, [this] { root_ = std::make_unique<Registry>(); });
  return root_.get();
}

Namespace* GetNamespace(std::string_view name) {
  static std::mutex mu;
  // The map is never deleted, so pointers handed out stay valid even during static destruction.
  static auto* namespaces = new std::map<std::string, std::unique_ptr<Namespace>, std::less<>>();
  std::lock_guard lock(mu);
  auto it = namespaces->find(name);
  if (it == namespaces->end()) {
    it = namespaces->emplace(std::string(name), std::make_unique<Namespace>(std::string(name)))
             .first;
  }
  return it->second.get();
}

Registry* Default() {
  static Registry* stats = GetNamespace("stats")->GetRegistry();
  return stats;
}

std::chrono::steady_clock::time_point StartTime() { return g_start_time; }

}  // namespace torva::monitoring
