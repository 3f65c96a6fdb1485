/*
 * Adds facts about the host under "observer", taken from a cache that LoadObserverFacts fills.
 * Each event goes through the same steps: leave it alone if "observer" is there and overwrite is
 * off, get the facts, remove the old value if overwrite is on, then merge the facts and the geo
 * fields. The geo map is worked out once in New, so bad geo settings fail the build, while a
 * failure to read the host shows per event.
 */
#include "libtorva/processors/add_observer_metadata/add_observer_metadata.h"

#include <fmt/format.h>

#include "libtorva/processors/in_place.h"
#include "platform/hostinfo.h"

namespace torva::processors::add_observer_metadata {
namespace {

using add_host_metadata::FactsCache;

class AddObserverMetadata final : public Processor, public InPlace {
 public:
  AddObserverMetadata(ObserverSettings c, std::optional<common::MapStr> geo)
      : c_(std::move(c)),
        cache_([this] { return LoadObserverFacts(c_); }, c_.cache_ttl),
        geo_(std::move(geo)) {
    (void)cache_.Get();  // loaded once now; a failure shows at the first event
  }

  RunResult Run(torva::Event event) override { return RunByInPlace(*this, std::move(event)); }

  bool RunInPlace(torva::Event& event, platform::Status* error) override {
    // Comes before the cache is asked, so an event that keeps its own "observer" passes even when
    // the facts cannot be read.
    if (!c_.overwrite && event.fields.Find("observer") != nullptr) return true;
    auto facts = cache_.Get();
    if (!facts.ok()) {
      *error = facts.status();
      return false;
    }
    // Done only after the facts are at hand, so a failed read leaves the old value in place.
    // Erasing before the merge makes keys such as "vendor" go too, and clears a value that is not
    // a map.
    if (c_.overwrite) event.fields.Erase("observer");
    event.fields.DeepUpdateFrom(**facts, true);
    if (geo_) event.fields.DeepUpdateFrom(*geo_, true);
    return true;
  }

  std::string String() const override {
    return fmt::format("add_observer_metadata=[netinfo.enabled=[{}], cache.ttl=[{}]]",
                       c_.netinfo_enabled, cfg::FormatDuration(c_.cache_ttl));
  }

 private:
  // Must stay declared before cache_: members are built in declaration order, and cache_ takes its
  // lifetime from c_ and a loader that reads c_ through this.
  const ObserverSettings c_;
  FactsCache cache_;
  const std::optional<common::MapStr> geo_;  // {"observer": {"geo": {...}}}
};

platform::Result<std::shared_ptr<Processor>> New(const cfg::Config& settings) {
  ObserverSettings c;
  platform::Status st = settings.Unpack(&c);
  if (!st.ok()) return st.Wrap("fail to unpack the add_observer_metadata configuration");
  std::optional<common::MapStr> geo;
  if (c.geo) {
    SKARVEL_ASSIGN_OR_RETURN(common::MapStr fields, add_host_metadata::GeoFields(*c.geo));
    // When no geo field has a value, geo stays unset and events get no empty "observer.geo".
    if (!fields.empty()) {
      geo = common::MapStr{
          {"observer", common::Value(common::MapStr{{"geo", common::Value(std::move(fields))}})}};
    }
  }
  return std::shared_ptr<Processor>(
      std::make_shared<AddObserverMetadata>(std::move(c), std::move(geo)));
}

}  // namespace

platform::Result<common::MapStr> LoadObserverFacts(const ObserverSettings& settings) {
  SKARVEL_ASSIGN_OR_RETURN(platform::HostInfo h, platform::ReadHostInfo());
  // Only the host name is taken from the host information, so facts such as the operating system
  // do not appear under "observer".
  common::MapStr observer{{"hostname", common::Value(h.hostname)}};
  if (settings.netinfo_enabled) add_host_metadata::AddNetFacts(&observer, "add_observer_metadata");
  return common::MapStr{{"observer", common::Value(std::move(observer))}};
}

platform::Status Register(Registry& registry) {
  SKARVEL_RETURN_IF_ERROR(registry.Register("add_observer_metadata", New));
  return registry.RegisterForScripts("AddObserverMetadata", New);
}

}  // namespace torva::processors::add_observer_metadata
