/*
 * Adapts the collector's input runners to the interface of the configuration reloaders, and
 * refuses modules. A shared lock covers each use of the borrowed factory and an exclusive one its
 * removal, so the pointer can't vanish during a creation.
 */
#include "kestrup/torvaer/reload_factories.h"

#include <mutex>

namespace kestrup::torvaer {
namespace {

// Owns the wrapped runner and passes calls on; needed because the reloaders know only their own
// runner type.
class InputRunner : public torva::cfgfile::Runner {
 public:
  explicit InputRunner(std::unique_ptr<input::Runner> r) : r_(std::move(r)) {}
  void Start() override { r_->Start(); }
  void Stop() override { r_->Stop(); }
  std::string String() const override { return r_->String(); }

 private:
  std::unique_ptr<input::Runner> r_;
};

platform::Status Stopped() { return platform::Status::Cancelled("collector stopped"); }
platform::Status NoModules() {
  return platform::Status::Unsupported("module configurations are not supported");
}

}  // namespace

platform::Result<std::unique_ptr<torva::cfgfile::Runner>> InputRunnerFactory::Create(
    std::shared_ptr<torva::publisher::PipelineConnector> pipeline, const torva::cfg::Config& config,
    std::shared_ptr<torva::publisher::DynamicFields> dynamic_fields) const {
  // Held until the runner is built. Several creations can run side by side, but Close has to wait
  // for them.
  std::shared_lock lock(mu_);
  if (factory_ == nullptr) return Stopped();
  SKARVEL_ASSIGN_OR_RETURN(
      auto runner, factory_->Create(std::move(pipeline), config, std::move(dynamic_fields)));
  return std::unique_ptr<torva::cfgfile::Runner>(std::make_unique<InputRunner>(std::move(runner)));
}

platform::Status InputRunnerFactory::CheckConfig(const torva::cfg::Config& config) const {
  std::shared_lock lock(mu_);
  if (factory_ == nullptr) return Stopped();
  return factory_->CheckConfig(config);
}

void InputRunnerFactory::Close() {
  // Must not be reached from inside a creation, which would wait for itself. The factory is only
  // forgotten here, not deleted.
  std::unique_lock lock(mu_);
  factory_ = nullptr;
}

platform::Result<std::unique_ptr<torva::cfgfile::Runner>> ModuleRunnerFactory::Create(
    std::shared_ptr<torva::publisher::PipelineConnector>, const torva::cfg::Config&,
    std::shared_ptr<torva::publisher::DynamicFields>) const {
  return NoModules();
}

platform::Status ModuleRunnerFactory::CheckConfig(const torva::cfg::Config&) const {
  return NoModules();
}

}  // namespace kestrup::torvaer
