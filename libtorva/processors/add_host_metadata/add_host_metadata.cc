/*
 * Merges cached facts about the host, then the configured geo fields, into each event.
 * NewWithLoader unpacks the settings, checks geo and builds the processor; Register supplies
 * LoadHostFacts as the loader, which a test can replace. The processor loads through a FactsCache
 * once while it is built, and again from RunInPlace when the facts have expired. Geo stays outside
 * the cache, since it comes from the settings and does not change.
 */
#include "libtorva/processors/add_host_metadata/add_host_metadata.h"

#include <fmt/format.h>

#include <optional>

#include "libtorva/processors/in_place.h"
#include "platform/hostinfo.h"

namespace torva::processors::add_host_metadata {
namespace {

class AddHostMetadata final : public Processor, public InPlace {
 public:
  // c_ must stay declared before cache_: members are initialised in declaration order, and cache_
  // takes its ttl from c_. The closure keeps this, so each load reads the settings of this very
  // object.
  AddHostMetadata(HostSettings c, HostLoader loader, std::optional<common::MapStr> geo)
      : c_(std::move(c)),
        cache_([this, loader = std::move(loader)] { return loader(c_); }, c_.cache_ttl),
        geo_(std::move(geo)) {
    (void)cache_.Get();  // loaded once now; a failure shows at the first event
  }

  RunResult Run(torva::Event event) override { return RunByInPlace(*this, std::move(event)); }

  bool RunInPlace(torva::Event& event, platform::Status* error) override {
    // Expired facts are reloaded inside this call, so the event that finds them expired waits for
    // the load.
    auto facts = cache_.Get();
    if (!facts.ok()) {
      *error = facts.status();
      // Returns before any merge, so a failed load leaves the event's fields as they were.
      return false;
    }
    // The merge is deep: an event's host.extra stays, while a configured name replaces its
    // host.name. The first star gives the shared pointer, the second the map.
    event.fields.DeepUpdateFrom(**facts, true);
    if (geo_) event.fields.DeepUpdateFrom(*geo_, true);
    return true;
  }

  std::string String() const override {
    return fmt::format("add_host_metadata=[netinfo.enabled=[{}], cache.ttl=[{}]]",
                       c_.netinfo_enabled, cfg::FormatDuration(c_.cache_ttl));
  }

 private:
  const HostSettings c_;
  FactsCache cache_;
  const std::optional<common::MapStr> geo_;  // {"host": {"geo": {...}}}
};

}  // namespace

platform::Result<common::MapStr> LoadHostFacts(const HostSettings& settings) {
  SKARVEL_ASSIGN_OR_RETURN(platform::HostInfo h, platform::ReadHostInfo());
  common::MapStr os{{"platform", common::Value(h.os.platform)},
                    {"version", common::Value(h.os.version)},
                    {"family", common::Value(h.os.family)},
                    {"name", common::Value(h.os.name)},
                    {"kernel", common::Value(h.kernel_version)}};
  if (!h.os.codename.empty()) os.Set("codename", common::Value(h.os.codename));
  if (!h.os.build.empty()) os.Set("build", common::Value(h.os.build));
  common::MapStr host{{"hostname", common::Value(h.hostname)},
                      {"architecture", common::Value(h.architecture)},
                      {"os", common::Value(std::move(os))}};
  if (!h.unique_id.empty()) host.Set("id", common::Value(h.unique_id));
  // Tests whether the state is known, not whether it is true: a known false is written too.
  if (h.containerized) host.Set("containerized", common::Value(*h.containerized));
  if (settings.netinfo_enabled) AddNetFacts(&host, "add_host_metadata");
  // Without a configured name the key is absent, so the merge keeps an event's own host.name.
  if (!settings.name.empty()) host.Set("name", common::Value(settings.name));
  return common::MapStr{{"host", common::Value(std::move(host))}};
}

platform::Result<std::shared_ptr<Processor>> NewWithLoader(const cfg::Config& settings,
                                                           HostLoader loader) {
  HostSettings c;
  platform::Status st = settings.Unpack(&c);
  if (!st.ok()) return st.Wrap("fail to unpack the add_host_metadata configuration");
  std::optional<common::MapStr> geo;
  if (c.geo) {
    // A bad location ends the build with GeoFields' own message, without the prefix given to
    // unpacking errors.
    SKARVEL_ASSIGN_OR_RETURN(common::MapStr fields, GeoFields(*c.geo));
    // If no geo setting has content, geo stays unset and no empty host.geo is added to events.
    if (!fields.empty()) {
      geo = common::MapStr{
          {"host", common::Value(common::MapStr{{"geo", common::Value(std::move(fields))}})}};
    }
  }
  return std::shared_ptr<Processor>(
      std::make_shared<AddHostMetadata>(std::move(c), std::move(loader), std::move(geo)));
}

platform::Status Register(Registry& registry) {
  // One constructor serves both registrations; the one for scripts is tried only after the first
  // has succeeded.
  auto ctor = [](const cfg::Config& settings) { return NewWithLoader(settings, LoadHostFacts); };
  SKARVEL_RETURN_IF_ERROR(registry.Register("add_host_metadata", ctor));
  return registry.RegisterForScripts("AddHostMetadata", ctor);
}

}  // namespace torva::processors::add_host_metadata
