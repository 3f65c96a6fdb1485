/*
 * Writes the host names of addresses found in events into other fields of the same events. New
 * reads the settings, takes an instance number, and builds a resolver, a cache that takes over the
 * resolver, and a processor that owns the cache. For an event, Run goes through RunByInPlace to
 * RunInPlace, which walks the source and target pairs: Enrich reads the address, asks the cache,
 * and hands the name to Write. A failed pair comes back as a status that ends as a debug line and,
 * at most once per event, as tags.
 */
#include "libtorva/processors/dns/dns.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <string>
#include <vector>

#include "libtorva/common/mapstr.h"
#include "libtorva/logp/logger.h"
#include "libtorva/monitoring/namespace.h"
#include "libtorva/monitoring/prometheus.h"
#include "libtorva/processors/in_place.h"

namespace torva::processors::dns {
namespace {

// Holds the last number handed out; atomic, so processors built at the same time on several
// threads still get different numbers.
std::atomic<int64_t> g_instances{0};

class DnsProcessor final : public Processor, public InPlace {
 public:
  DnsProcessor(Config c, std::unique_ptr<PtrResolver> resolver, logp::Logger log)
      : c_(std::move(c)), resolver_(std::move(resolver)), log_(std::move(log)) {}

  RunResult Run(torva::Event event) override { return RunByInPlace(*this, std::move(event)); }

  // Returns true and leaves the status argument alone whatever the lookups give, so a failed pair
  // neither stops the later pairs nor marks the event as failed.
  bool RunInPlace(torva::Event& event, platform::Status*) override {
    bool tagged = false;
    for (const auto& [source, target] : c_.field_pairs) {
      platform::Status st = Enrich(event, source, target);
      if (st.ok()) continue;
      log_.Debugf("DNS processor failed: {}", st.message());
      // Every failed pair is logged, but only the first one adds the tags: with two failing pairs
      // there are two debug lines and one set of tags.
      if (!tagged && !c_.tag_on_failure.empty()) {
        (void)common::AddTagsWithKey(&event.fields, "tags", c_.tag_on_failure);
      }
      tagged = true;
    }
    return true;
  }

  std::string String() const override {
    std::vector<std::string> pairs;
    for (const auto& [source, target] : c_.field_pairs) pairs.push_back(source + ":" + target);
    return fmt::format("dns=[timeout={}, nameservers=[{}], action={}, type={}, fields=[map[{}]]",
                       cfg::FormatDuration(c_.timeout), fmt::join(c_.nameservers, ","),
                       FieldActionText(c_.action.action), c_.type, fmt::join(pairs, " "));
  }

 private:
  // Looks up the source's address and writes the host name; a source that is missing or no
  // string is no failure.
  platform::Status Enrich(torva::Event& event, const std::string& source,
                          const std::string& target) {
    platform::Result<common::Value> value = event.GetValue(source);
    // Any error from GetValue counts as a missing source, so the pair is skipped without log line
    // or tag.
    if (!value.ok()) return platform::Status::OK();
    const std::string* address = value->AsString();
    if (address == nullptr) return platform::Status::OK();
    platform::Result<Ptr> ptr = resolver_->LookupPtr(*address);
    if (!ptr.ok()) return Failure(source, *address, ptr.status().message());
    platform::Status put = Write(event, target, std::move(ptr->host));
    if (!put.ok()) return Failure(source, *address, put.message());
    return platform::Status::OK();
  }

  platform::Status Failure(const std::string& source, const std::string& address,
                           const std::string& cause) const {
    return platform::Status::Error(
        fmt::format("reverse lookup of {} value '{}' failed: {}", source, address, cause));
  }

  // Replace overwrites and is done. Append also overwrites first, then uses the old value that
  // PutValue returns to decide whether a second put is needed. With "a" in the target and the name
  // "localhost", the first put stores "localhost" and returns "a"; the second stores
  // ["a","localhost"].
  platform::Status Write(torva::Event& event, const std::string& target, std::string host) {
    if (c_.action.action == FieldAction::kReplace) {
      auto put = event.PutValue(target, common::Value(std::move(host)));
      return put.ok() ? platform::Status::OK() : put.status();
    }
    // The first put consumes `host`, and the list branches below need the name again.
    std::string copy = host;
    auto old = event.PutValue(target, common::Value(std::move(host)));
    if (!old.ok()) return old.status();
    if (const std::string* s = old->AsString()) {
      common::List list;
      list.emplace_back(*s);
      list.emplace_back(std::move(copy));
      auto put = event.PutValue(target, common::Value(std::move(list)));
      return put.ok() ? platform::Status::OK() : put.status();
    }
    if (common::List* list = old->AsList(); list != nullptr && IsStringList(*list)) {
      list->emplace_back(std::move(copy));
      // `list` points into `old`, so moving `old` back stores the list with the name already
      // added.
      auto put = event.PutValue(target, std::move(*old));
      return put.ok() ? platform::Status::OK() : put.status();
    }
    // The target was absent, null, a number or a mixed list: the name from the first put stands
    // alone.
    return platform::Status::OK();
  }

  // A list that holds only strings takes the name; one with other values is replaced by it.
  static bool IsStringList(const common::List& list) {
    for (const common::Value& v : list) {
      if (!v.is_string()) return false;
    }
    return true;
  }

  Config c_;
  std::unique_ptr<PtrResolver> resolver_;
  logp::Logger log_;
};

}  // namespace

platform::Result<std::shared_ptr<Processor>> New(const cfg::Config& settings,
                                                 PtrLookupCache::Clock clock) {
  SKARVEL_ASSIGN_OR_RETURN(Config c, UnpackConfig(settings));
  // fetch_add returns the count before the addition, so the first processor gets 1. Settings that
  // fail to unpack use up no number; a resolver or cache that fails to build does.
  const int64_t id = g_instances.fetch_add(1) + 1;
  logp::Logger log = logp::Logger("processor.dns").With({{"instance_id", id}});
  log.Debugf("DNS processor config: {}", c.DebugText());
  // Keyed by instance number and, below it, by server: labels for scrapers.
  monitoring::DeclareKeyedNamespace({"processor.dns.{processor_id}.cache", {}});
  monitoring::DeclareKeyedNamespace({"processor.dns.{processor_id}.{server}", {}});
  auto metrics = monitoring::Default()->NewRegistry(fmt::format("processor.dns.{}", id),
                                                    monitoring::kDoNotReport);
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<Resolver> resolver,
                           Resolver::New(c.nameservers, c.timeout, metrics));
  SKARVEL_ASSIGN_OR_RETURN(
      std::unique_ptr<PtrLookupCache> cache,
      PtrLookupCache::New(c.cache_config, std::move(resolver), metrics.get(), std::move(clock)));
  // `c` is moved only here, because the resolver and the cache are built from its members above.
  return std::shared_ptr<Processor>(
      std::make_shared<DnsProcessor>(std::move(c), std::move(cache), std::move(log)));
}

platform::Status Register(Registry& registry) {
  // Registered constructors take settings only, so the lambda leaves `clock` at its default, the
  // steady clock.
  auto ctor = [](const cfg::Config& settings) { return New(settings); };
  SKARVEL_RETURN_IF_ERROR(registry.Register("dns", ctor));
  return registry.RegisterForScripts("DNS", ctor);
}

}  // namespace torva::processors::dns
