// What the agent instance needs of the collector it runs, of the creator that builds it, and of the
// loader that builds the publishing pipeline.
#pragma once

#include <functional>
#include <memory>

#include "libtorva/cfg/config.h"
#include "libtorva/cfgfile/reload_runner.h"
#include "libtorva/publisher/client.h"
#include "libtorva/torva/info.h"
#include "platform/status.h"

namespace torva::cmd::instance {

class Torva;

// The collector. Run blocks until the collector has stopped; Stop may be called from any thread,
// also before Run, and makes Run return.
class Torvaer {
 public:
  virtual ~Torvaer() = default;
  virtual platform::Status Run(Torva& torva) = 0;
  virtual void Stop() = 0;
};

// Builds the collector from the instance and the agent's own section (the top-level key named
// after the agent; an empty tree when absent).
using Creator = std::function<platform::Result<std::unique_ptr<Torvaer>>(
    Torva& torva, const cfg::Config& torva_config)>;

// What the pipeline is built from besides the output and the identity.
struct PipelineSettings {
  cfg::Config raw;                  // the merged tree: queue, processors, fields, tags, ...
  bool disable_publishing = false;  // -N: no output, every event is dropped
};

// The publishing pipeline, and the target that takes a new `output` section at run time (null
// when the pipeline cannot change its output).
struct LoadedPipeline {
  std::shared_ptr<publisher::Pipeline> pipeline;
  std::shared_ptr<cfgfile::Reloadable> output_reloader;
};

// Builds the publishing pipeline around the configured output.
using PipelineLoader = std::function<platform::Result<LoadedPipeline>(
    const cfg::ConfigNamespace& output, const torva::Info& info, const PipelineSettings& settings)>;

}  // namespace torva::cmd::instance
