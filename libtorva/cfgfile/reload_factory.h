// A runner factory that picks, per configuration subtree, one of several factories.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libtorva/cfgfile/reload_runner.h"

namespace torva::cfgfile {

// Given a subtree, the factory that should handle it, or null to pass.
using FactoryMatcher = std::function<std::shared_ptr<RunnerFactory>(const cfg::Config&)>;

// Matches subtrees that have the top-level `field`.
FactoryMatcher MatchHasField(std::string field, std::shared_ptr<RunnerFactory> factory);
// Matches every subtree.
FactoryMatcher MatchDefault(std::shared_ptr<RunnerFactory> factory);

// Asks its matchers in order; the first factory returned handles the call. A subtree that no
// matcher takes fails with "config does not match accepted configurations".
class MultiplexedFactory : public RunnerFactory {
 public:
  explicit MultiplexedFactory(std::vector<FactoryMatcher> matchers)
      : matchers_(std::move(matchers)) {}

  platform::Result<std::unique_ptr<Runner>> Create(
      std::shared_ptr<publisher::PipelineConnector> pipeline, const cfg::Config& config,
      std::shared_ptr<publisher::DynamicFields> dynamic_fields) const override;
  platform::Status CheckConfig(const cfg::Config& config) const override;

 private:
  platform::Result<std::shared_ptr<RunnerFactory>> FindFactory(const cfg::Config& config) const;

  std::vector<FactoryMatcher> matchers_;
};

}  // namespace torva::cfgfile
