// The interfaces that components kept in step with configuration files implement: runners, the
// factories that create them, and the targets of configuration reloads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/publisher/client.h"
#include "platform/status.h"

namespace torva::cfgfile {

// A running component created from one configuration subtree.
class Runner {
 public:
  virtual ~Runner() = default;
  // Begins the work and returns without waiting for it to finish.
  virtual void Start() = 0;
  // Ends the work; may block until it has ended. Called at most once, after Start.
  virtual void Stop() = 0;
  // Text for debug messages.
  virtual std::string String() const = 0;
};

// Creates runners from configuration subtrees. Must be safe to call from several threads.
class RunnerFactory {
 public:
  virtual ~RunnerFactory() = default;
  // `dynamic_fields` may be null. The runner is returned unstarted.
  virtual platform::Result<std::unique_ptr<Runner>> Create(
      std::shared_ptr<publisher::PipelineConnector> pipeline, const cfg::Config& config,
      std::shared_ptr<publisher::DynamicFields> dynamic_fields) const = 0;
  // Whether Create would accept `config`; creates nothing that runs.
  virtual platform::Status CheckConfig(const cfg::Config& config) const = 0;
};

// One configuration subtree and the dynamic fields that go with it (null for subtrees read from
// files).
struct ConfigWithMeta {
  cfg::Config config;
  std::shared_ptr<publisher::DynamicFields> meta;
};

// A component that accepts one new configuration at run time.
class Reloadable {
 public:
  virtual ~Reloadable() = default;
  virtual platform::Status Reload(const ConfigWithMeta& config) = 0;
};

// A component that accepts a whole new list of configurations at run time.
class ReloadableList {
 public:
  virtual ~ReloadableList() = default;
  virtual platform::Status Reload(const std::vector<ConfigWithMeta>& configs) = 0;
};

// A plain function serving as a Reloadable.
class ReloadableFunc : public Reloadable {
 public:
  using Func = std::function<platform::Status(const ConfigWithMeta&)>;
  explicit ReloadableFunc(Func fn) : fn_(std::move(fn)) {}
  platform::Status Reload(const ConfigWithMeta& config) override { return fn_(config); }

 private:
  Func fn_;
};

}  // namespace torva::cfgfile
