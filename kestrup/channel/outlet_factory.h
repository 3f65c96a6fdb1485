// OutletFactory: connects inputs to the pipeline with their output settings applied.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "kestrup/channel/outleter.h"
#include "libtorva/common/mapstr.h"

namespace kestrup::channel {

// The output settings every input may carry in its sub-tree.
struct InputOutletConfig {
  torva::cfg::Value Fields;
  bool FieldsUnderRoot = false;
  std::vector<std::string> Tags;
  torva::cfg::Config Processors;
  bool KeepNull = false;
  bool DisableHost = false;
  std::string Type;  // only a type written in the sub-tree counts
  std::string ServiceType;
  std::string Pipeline;
  std::string Index;
  std::string ModuleName;
  std::string FilesetName;

  static void Describe(torva::cfg::Record<InputOutletConfig>& r) {
    r.Field("fields", &InputOutletConfig::Fields);
    r.Field("fields_under_root", &InputOutletConfig::FieldsUnderRoot);
    r.Field("tags", &InputOutletConfig::Tags);
    r.Field("processors", &InputOutletConfig::Processors);
    r.Field("keep_null", &InputOutletConfig::KeepNull);
    r.Field("publisher_pipeline.disable_host", &InputOutletConfig::DisableHost);
    r.Field("type", &InputOutletConfig::Type);
    r.Field("service.type", &InputOutletConfig::ServiceType);
    r.Field("pipeline", &InputOutletConfig::Pipeline);
    r.Field("index", &InputOutletConfig::Index);
    r.Field("_module_name", &InputOutletConfig::ModuleName);
    r.Field("_fileset_name", &InputOutletConfig::FilesetName);
  }
};

// Completes a caller's client settings with an input's output settings: metadata `pipeline`,
// fields `fileset.name`, `service.type` (or the module name), `input.type`, `event.module` and
// `event.dataset`, the fields, tags, keep_null and disable_host settings, and guaranteed publishing
// when the caller left the mode at its default. Errors when the settings cannot be read, or name
// an index or processors, which this build cannot apply yet ("... not supported").
platform::Result<torva::publisher::ClientConfig> CompleteClientConfig(
    const torva::cfg::Config& input, torva::publisher::ClientConfig client);

class OutletFactory {
 public:
  // Outlets close when `done` is stopped (if given); `counter` (may be null) counts their events.
  OutletFactory(std::optional<std::stop_token> done, std::shared_ptr<EventCounter> counter,
                torva::Info info);

  // The Connector bound to this factory and `pipeline`.
  std::shared_ptr<Connector> Create(std::shared_ptr<torva::publisher::PipelineConnector> pipeline);

 private:
  std::optional<std::stop_token> done_;
  std::shared_ptr<EventCounter> counter_;
  torva::Info info_;
};

// Converts a generic configuration value into an event value (maps become MapStr).
torva::common::Value ToEventValue(const torva::cfg::Value& v);

}  // namespace kestrup::channel
