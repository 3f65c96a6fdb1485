/*
 * Routes each configuration subtree to the first factory whose matcher accepts it. Create and
 * CheckConfig both choose through FindFactory, so a subtree is checked by the same factory that
 * would create its runner. The matchers are closures that share ownership of their factories.
 */
#include "libtorva/cfgfile/reload_factory.h"

namespace torva::cfgfile {

FactoryMatcher MatchHasField(std::string field, std::shared_ptr<RunnerFactory> factory) {
  return [field = std::move(field),
          factory = std::move(factory)](const cfg::Config& c) -> std::shared_ptr<RunnerFactory> {
    // The nil test comes first, so HasField is not asked of a nil subtree.
    return !c.IsNil() && c.HasField(field) ? factory : nullptr;
  };
}

FactoryMatcher MatchDefault(std::shared_ptr<RunnerFactory> factory) {
  return [factory = std::move(factory)](const cfg::Config&) { return factory; };
}

platform::Result<std::shared_ptr<RunnerFactory>> MultiplexedFactory::FindFactory(
    const cfg::Config& config) const {
  // Order matters: a MatchDefault with a factory hides every matcher after it, so it belongs last.
  for (const FactoryMatcher& match : matchers_) {
    if (auto f = match(config)) return f;
  }
  return platform::Status::Invalid("config does not match accepted configurations");
}

platform::Result<std::unique_ptr<Runner>> MultiplexedFactory::Create(
    std::shared_ptr<publisher::PipelineConnector> pipeline, const cfg::Config& config,
    std::shared_ptr<publisher::DynamicFields> dynamic_fields) const {
  SKARVEL_ASSIGN_OR_RETURN(auto factory, FindFactory(config));
  return factory->Create(std::move(pipeline), config, std::move(dynamic_fields));
}

platform::Status MultiplexedFactory::CheckConfig(const cfg::Config& config) const {
  SKARVEL_ASSIGN_OR_RETURN(auto factory, FindFactory(config));
  return factory->CheckConfig(config);
}

}  // namespace torva::cfgfile
