// The runner factories that the configuration reloaders and the reload registry use in the
// collector: input runners, and a module factory that refuses until modules exist.
#pragma once

#include <memory>
#include <shared_mutex>

#include "kestrup/input/runner.h"
#include "libtorva/cfgfile/reload_runner.h"

namespace kestrup::torvaer {

// Creates input runners through an input::RunnerFactory that lives only while the collector runs.
// Close ends that: afterwards, creating and checking fail with "collector stopped", so lists that
// outlive the run (the reload registry keeps them) never reach a stopped registrar.
class InputRunnerFactory : public torva::cfgfile::RunnerFactory {
 public:
  explicit InputRunnerFactory(const input::RunnerFactory* factory) : factory_(factory) {}

  platform::Result<std::unique_ptr<torva::cfgfile::Runner>> Create(
      std::shared_ptr<torva::publisher::PipelineConnector> pipeline,
      const torva::cfg::Config& config,
      std::shared_ptr<torva::publisher::DynamicFields> dynamic_fields) const override;
  platform::Status CheckConfig(const torva::cfg::Config& config) const override;

  // Waits for creations in progress. Idempotent.
  void Close();

 private:
  mutable std::shared_mutex mu_;
  const input::RunnerFactory* factory_;  // null once closed
};

// Module runners are not available in this build: every module configuration is refused with
// "module configurations are not supported".
class ModuleRunnerFactory : public torva::cfgfile::RunnerFactory {
 public:
  platform::Result<std::unique_ptr<torva::cfgfile::Runner>> Create(
      std::shared_ptr<torva::publisher::PipelineConnector> pipeline,
      const torva::cfg::Config& config,
      std::shared_ptr<torva::publisher::DynamicFields> dynamic_fields) const override;
  platform::Status CheckConfig(const torva::cfg::Config& config) const override;
};

}  // namespace kestrup::torvaer
