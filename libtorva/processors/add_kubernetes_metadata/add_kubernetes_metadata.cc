/*
 * Reads the add_kubernetes_metadata settings, fails the build when they do not unpack, and
 * otherwise makes a processor that hands back each event with an OK status. New drops the Settings
 * once they are unpacked, and AddKubernetesMetadata has no state, so the settings decide only
 * which configurations are accepted.
 */
#include "libtorva/processors/add_kubernetes_metadata/add_kubernetes_metadata.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/logp/logger.h"

namespace torva::processors::add_kubernetes_metadata {
namespace {

// Omitted durations keep their defaults of 10 minutes and 60 seconds. Indexers and matchers stay
// as raw cfg::Config values, so nothing here looks at the names or options inside them.
struct Settings {
  std::string kube_config;
  std::string host;
  std::string namespace_name;
  std::chrono::nanoseconds sync_period = std::chrono::minutes(10);
  std::chrono::nanoseconds cleanup_timeout = std::chrono::seconds(60);
  std::vector<cfg::Config> indexers;
  std::vector<cfg::Config> matchers;
  cfg::Config default_matchers;
  cfg::Config default_indexers;
  static void Describe(cfg::Record<Settings>& r) {
    r.Field("kube_config", &Settings::kube_config);
    r.Field("host", &Settings::host);
    r.Field("namespace", &Settings::namespace_name);
    r.Field("sync_period", &Settings::sync_period);
    r.Field("cleanup_timeout", &Settings::cleanup_timeout);
    r.Field("indexers", &Settings::indexers);
    r.Field("matchers", &Settings::matchers);
    r.Field("default_matchers", &Settings::default_matchers);
    r.Field("default_indexers", &Settings::default_indexers);
  }
};

class AddKubernetesMetadata final : public Processor {
 public:
  RunResult Run(torva::Event event) override {
    // The event is moved through, so its fields are not rebuilt.
    return RunResult{std::move(event), platform::Status::OK()};
  }
  std::string String() const override { return "add_kubernetes_metadata"; }
};

platform::Result<std::shared_ptr<Processor>> New(const cfg::Config& settings) {
  Settings s;
  platform::Status st = settings.Unpack(&s);
  if (!st.ok()) return st.Wrap("fail to unpack the add_kubernetes_metadata configuration");
  logp::Logger("add_kubernetes_metadata")
      .Debugf(
          "add_kubernetes_metadata: no orchestrator client in this build; events pass "
          "unchanged");
  return std::shared_ptr<Processor>(std::make_shared<AddKubernetesMetadata>());
}

}  // namespace

platform::Status Register(Registry& registry) {
  // Registers the configuration name only; unlike add_id, it adds no constructor for scripts.
  return registry.Register("add_kubernetes_metadata", New);
}

}  // namespace torva::processors::add_kubernetes_metadata
