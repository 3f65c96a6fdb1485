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
  torva::cfg::Value fields;
  bool fields_under_root = false;
  std::vector<std::string> tags;
  torva::cfg::Config processors;
  bool keep_null = false;
  bool disable_host = false;
  std::string type;  // only a type written in the sub-tree counts
  std::string service_type;
  std::string pipeline;
  std::string index;
  std::string module_name;
  std::string fileset_name;

  static void Describe(torva::cfg::Record<InputOutletConfig>& r) {
    r.Field("fields", &InputOutletConfig::fields);
    r.Field("fields_under_root", &InputOutletConfig::fields_under_root);
    r.Field("tags", &InputOutletConfig::tags);
    r.Field("processors", &InputOutletConfig::processors);
    r.Field("keep_null", &InputOutletConfig::keep_null);
    r.Field("publisher_pipeline.disable_host", &InputOutletConfig::disable_host);
    r.Field("type", &InputOutletConfig::type);
    r.Field("service.type", &InputOutletConfig::service_type);
    r.Field("pipeline", &InputOutletConfig::pipeline);
    r.Field("index", &InputOutletConfig::index);
    r.Field("_module_name", &InputOutletConfig::module_name);
    r.Field("_fileset_name", &InputOutletConfig::fileset_name);
  }
};

// Completes a caller's client settings with an input's output settings: metadata `pipeline`,
// fields `fileset.name`, `service.type` (or the module name), `input.type`, `event.module` and
// `event.dataset`, the fields, tags, keep_null and disable_host settings, and guaranteed publishing
// when the caller left the mode at its default; the input's own `processors` run before the
// global ones. Errors when the settings cannot be read or name an index, which this build cannot
// apply yet ("index: not supported").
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
