/*
 * Turns the agent's root settings into one constant set of fields, tags and processors, and from
 * it assembles a processing chain for each client. A factory call runs Build, which unpacks the
 * settings, builds the global processors and hands a filled Shared to Builder. Create then copies
 * the tags and fields, merges the client's own settings in and appends the steps in order. The
 * global processor group is not copied: the chains of one supporter share a single instance.
 */
#include "libtorva/publisher/processing/supporter.h"

#include <map>
#include <string>
#include <utility>

#include "libtorva/common/config_value.h"
#include "libtorva/logp/logger.h"
#include "libtorva/processors/processors.h"
#include "libtorva/publisher/processing/group.h"
#include "libtorva/publisher/processing/steps.h"

namespace torva::publisher::processing {
namespace {

using common::MapStr;
using publisher::Processor;

// The global settings the chain reads from the root of the agent configuration.
struct GlobalSettings {
  std::map<std::string, cfg::Value> fields;
  bool fields_under_root = false;
  std::vector<std::string> tags;
  cfg::Config processors;
  bool timeseries = false;

  static void Describe(cfg::Record<GlobalSettings>& r) {
    r.Field("fields", &GlobalSettings::fields);
    r.Field("fields_under_root", &GlobalSettings::fields_under_root);
    r.Field("tags", &GlobalSettings::tags);
    r.Field("processors", &GlobalSettings::processors);
    r.Field("timeseries.enabled", &GlobalSettings::timeseries);
  }
};

common::Value ToFieldValue(const cfg::Value& v) { return common::FromConfigValue(v); }

// What all chains of one agent share; fixed after construction.
struct Shared {
  torva::Info info;
  logp::Logger log{"processors"};
  bool skip_normalize = false;
  std::vector<std::shared_ptr<Modifier>> modifiers;
  MapStr builtin;                 // empty: none
  MapStr fields;                  // the global fields, already placed; empty: none
  std::vector<std::string> tags;  // the global tags
  bool time_series = false;
  std::shared_ptr<Group> global;  // null: no global processors
};

class Builder final : public publisher::pipeline::Supporter {
 public:
  explicit Builder(Shared shared) : s_(std::move(shared)) {}

  platform::Result<std::shared_ptr<Processor>> Create(const publisher::ProcessingConfig& config,
                                                      bool drop_all) override {
    // The shared tags are copied first and the client's appended, so global [a] and client [b]
    // give [a, b].
    std::vector<std::string> tags = s_.tags;
    tags.insert(tags.end(), config.event_metadata.tags.begin(), config.event_metadata.tags.end());
    MapStr fields = ClientFieldsToAdd(config);
    MapStr builtin = BuiltinFieldsFor(config);

    std::vector<std::shared_ptr<Processor>> chain;
    if (!s_.skip_normalize) {
      // The key count has to be taken here, while tags, fields and builtin are still full; the
      // steps below move them away.
      chain.push_back(
          NewGeneralizeEvent(config.keep_null, AddedTopLevelKeys(tags, fields, builtin)));
    }
    if (!config.meta.empty()) chain.push_back(NewMetadataStep(config.meta));
    if (!tags.empty()) chain.push_back(NewAddTagsStep(std::move(tags)));
    if (!fields.empty()) chain.push_back(NewAddFieldsStep(std::move(fields), /*overwrite=*/true));
    if (config.dynamic_fields != nullptr)
      chain.push_back(NewDynamicFieldsStep(config.dynamic_fields));

    if (config.processor != nullptr) {
      std::vector<std::shared_ptr<Processor>> members = config.processor->All();
      if (!members.empty()) chain.push_back(std::make_shared<Group>(s_.log, "client", members));
    }
    // Placed after the client's processors and without overwriting, so an event's own agent.name,
    // even one set by those processors, is kept.
    if (!builtin.empty()) {
      chain.push_back(NewAddFieldsStep(std::move(builtin), /*overwrite=*/false));
    }
    if (s_.global != nullptr) chain.push_back(s_.global);
    if (s_.time_series) chain.push_back(NewTimeSeries());
    // The level is read once per chain; changing it later neither adds nor removes this step in an
    // existing chain.
    if (s_.log.IsDebug()) chain.push_back(NewDebugPrint(s_.info));
    // Last, so the other steps still run for an event that is going to be dropped.
    if (drop_all) chain.push_back(NewDropDisabled());
    return std::shared_ptr<Processor>(
        std::make_shared<Group>(s_.log, "processPipeline", std::move(chain)));
  }

 private:
  // How many top-level keys the chain's own steps may add to an event.
  static size_t AddedTopLevelKeys(const std::vector<std::string>& tags, const MapStr& fields,
                                  const MapStr& builtin) {
    // A key present in several sources counts once. Fields {env, agent}, built-in {agent, host}
    // and some tags give 2 + 1 + 1 = 4. Metadata, dynamic fields and whatever processors add are
    // not counted.
    size_t n = fields.size();
    for (const auto& entry : builtin) n += fields.Find(entry.first) == nullptr ? 1 : 0;
    if (!tags.empty() && fields.Find("tags") == nullptr && builtin.Find("tags") == nullptr) ++n;
    return n;
  }

  // The client's Fields, overwritten by the global fields, overwritten by the client's own
  // `fields` (at the root or under "fields").
  MapStr ClientFieldsToAdd(const publisher::ProcessingConfig& config) const {
    MapStr fields = config.fields;
    DeepMergeFrom(&fields, s_.fields, /*overwrite=*/true);
    const common::EventMetadata& em = config.event_metadata;
    // Fails only when the client's own Fields hold a non-map "fields", which then stays as it is.
    (void)common::MergeFieldsDeep(&fields, em.fields, em.fields_under_root);
    return fields;
  }

  // The built-in fields for this client: without "host" when the client disables it, merged with
  // what the modifiers contribute for this client.
  MapStr BuiltinFieldsFor(const publisher::ProcessingConfig& config) const {
    // Works on a copy, so one client's disable_host does not affect the next. "host" is erased
    // before the modifiers' client fields are merged, so a "host" contributed there would still
    // appear.
    MapStr builtin = s_.builtin;
    if (config.disable_host) builtin.Erase("host");
    MapStr client;
    for (const auto& m : s_.modifiers) {
      MapStr f = m->ClientFields(s_.info, config);
      if (!f.empty()) client.DeepUpdate(std::move(f));
    }
    if (!client.empty()) builtin.DeepUpdate(std::move(client));
    return builtin;
  }

  // Const, so Create can only copy from it and each client starts from the same state.
  const Shared s_;
};

platform::Result<std::shared_ptr<publisher::pipeline::Supporter>> Build(
    bool normalize, const std::vector<std::shared_ptr<Modifier>>& modifiers,
    const processors::Registry& registry, const torva::Info& info,
    const cfg::Config& agent_config) {
  GlobalSettings settings;
  // A nil configuration skips unpacking and leaves the defaults: no fields, tags or processors,
  // and no time series step.
  if (!agent_config.IsNil()) SKARVEL_RETURN_IF_ERROR(agent_config.Unpack(&settings));

  auto list = processors::NewFromConfig(settings.processors, registry);
  if (!list.ok()) {
    return platform::Status(list.status().code(),
                            "error initializing processors: " + list.status().message());
  }

  Shared s;
  s.info = info;
  s.skip_normalize = !normalize;
  s.modifiers = modifiers;
  // An empty list leaves `global` null, which Create takes as "no group".
  if (!(*list)->empty()) s.global = std::make_shared<Group>(s.log, "global", (*list)->All());
  for (const auto& m : modifiers) {
    MapStr f = m->BuiltinFields(info);
    if (!f.empty()) s.builtin.DeepUpdate(std::move(f));
  }
  if (!settings.fields.empty()) {
    MapStr fields;
    // std::map yields its keys sorted and without duplicates, so they can be appended in order.
    for (const auto& [k, v] : settings.fields) fields.AppendOrdered(k) = ToFieldValue(v);
    // Placement happens once, here: {env: prod} becomes fields.env, or env with fields_under_root.
    // Create then only has to merge the result.
    SKARVEL_RETURN_IF_ERROR(common::MergeFields(&s.fields, fields, settings.fields_under_root));
  }
  s.tags = std::move(settings.tags);
  s.time_series = settings.timeseries;
  return std::shared_ptr<publisher::pipeline::Supporter>(std::make_shared<Builder>(std::move(s)));
}

}  // namespace

SupportFactory MakeDefaultSupport(bool normalize, std::vector<std::shared_ptr<Modifier>> modifiers,
                                  const processors::Registry* registry) {
  return [normalize, modifiers = std::move(modifiers), registry](const torva::Info& info,
                                                                 const cfg::Config& agent_config) {
    // A null registry is resolved when the factory is called, not when it is made, so the
    // process-wide registry may still be filled in between.
    return Build(normalize, modifiers, registry ? *registry : processors::GlobalRegistry(), info,
                 agent_config);
  };
}

SupportFactory MakeDefaultTorvaSupport(bool normalize, const processors::Registry* registry) {
  return MakeDefaultSupport(normalize, DefaultModifiers(), registry);
}

platform::Result<std::shared_ptr<publisher::pipeline::Supporter>> NewSupporter(
    const torva::Info& info, const cfg::Config& agent_config) {
  // The factory is a temporary; the supporter can outlive it because Shared holds its own shared
  // pointers to the modifiers.
  return MakeDefaultTorvaSupport(/*normalize=*/true)(info, agent_config);
}

}  // namespace torva::publisher::processing
