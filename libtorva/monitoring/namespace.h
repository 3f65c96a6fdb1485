// Process-wide namespaces of metric trees: "stats" (the default registry), "state" and "info".
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "libtorva/monitoring/registry.h"

namespace torva::monitoring {

class Namespace {
 public:
  explicit Namespace(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  // The root registry, created on first use.
  Registry* GetRegistry();

 private:
  const std::string name_;
  std::once_flag once_;
  std::unique_ptr<Registry> root_;
};

// The namespace with this name, created on first use; lives for the whole process.
Namespace* GetNamespace(std::string_view name);

// The root registry of the "stats" namespace.
Registry* Default();

// When the process loaded, taken before the agent's own start-up runs.
std::chrono::steady_clock::time_point StartTime();

}  // namespace torva::monitoring
