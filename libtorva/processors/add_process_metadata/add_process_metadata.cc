/*
 * Turns the settings into a table of target and source keys once, at construction, and applies
 * that table to the events that follow. New unpacks the settings, builds the table through
 * ComputeMappings and creates a container id provider only if a source needs one; Register offers
 * New under two names. At run time Run picks the field that holds the process id, and Enrich
 * parses it, asks the process cache for metadata, adds the container id and copies the mapped
 * values. Enrich collects its changes in a separate map and assigns that to the event only after
 * the last mapping succeeded.
 */
#include "libtorva/processors/add_process_metadata/add_process_metadata.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <charconv>
#include <string>
#include <vector>

#include "libtorva/logp/logger.h"

namespace torva::processors::add_process_metadata {
namespace {

constexpr std::string_view kName = "add_process_metadata";

struct Config {
  std::vector<std::string> match_pids = {"process.pid", "process.ppid", "process.parent.pid",
                                         "process.parent.ppid"};
  std::string target;
  std::vector<std::string> include_fields = {"process", "container"};
  bool overwrite_keys = false;
  bool ignore_missing = true;
  bool restricted_fields = false;
  std::string host_path = "/";
  std::vector<std::string> cgroup_prefixes = {"/kubepods", "/docker"};
  std::chrono::nanoseconds cgroup_cache_expire_time = std::chrono::seconds(30);
  static void Describe(cfg::Record<Config>& r) {
    // With "nonzero" an empty list is refused while unpacking, so Run has at least one field to
    // look for.
    r.Field("match_pids", &Config::match_pids, "nonzero");
    r.Field("target", &Config::target);
    r.Field("include_fields", &Config::include_fields);
    r.Field("overwrite_keys", &Config::overwrite_keys);
    r.Field("ignore_missing", &Config::ignore_missing);
    r.Field("restricted_fields", &Config::restricted_fields);
    r.Field("host_path", &Config::host_path);
    r.Field("cgroup_prefixes", &Config::cgroup_prefixes);
    r.Field("cgroup_cache_expire_time", &Config::cgroup_cache_expire_time);
  }
};

// These names serve both as the values include_fields may select and as source keys in the
// metadata map. A name added here must exist in what ProcessMetadata or Enrich produces, because
// Enrich fails the event when a source key cannot be read.
constexpr std::string_view kAllowed[] = {
    "process.name", "process.title", "process.executable", "process.args",
    "process.pid",  "process.ppid",  "process.start_time", "container.id",
};

// target -> source, in ascending order of the targets.
using Mappings = common::MapStr;

platform::Result<Mappings> ComputeMappings(const Config& c) {
  std::vector<std::string_view> allowed(std::begin(kAllowed), std::end(kAllowed));
  // Without restricted_fields, the group `process` leaves process.env out and naming process.env
  // itself fails as not found.
  if (c.restricted_fields) allowed.push_back("process.env");
  const std::string prefix = c.target.empty() ? "" : c.target + ".";
  Mappings m;
  auto put = [&m](const std::string& target, const std::string& source) -> platform::Status {
    auto st = m.Put(target, common::Value(source));
    if (!st.ok()) {
      return platform::Status::Invalid(
          fmt::format("failed to set mapping '{}' -> '{}'", target, source));
    }
    return platform::Status::OK();
  };
  // An entry is either a group or a single field. `process` is a group and expands to seven names
  // (eight with process.env), while `process.name` is taken as it stands.
  for (const std::string& f : c.include_fields) {
    bool group = false;
    for (std::string_view a : allowed) {
      // The size test must come first, as it keeps a[f.size()] in range. The dot test restricts
      // groups to whole name parts: `proc` does not select `process.name`, whose character at
      // index 4 is `e`.
      if (a.size() > f.size() && a.starts_with(f) && a[f.size()] == '.') {
        group = true;
        SKARVEL_RETURN_IF_ERROR(put(prefix + std::string(a), std::string(a)));
      }
    }
    if (group) continue;
    if (std::find(allowed.begin(), allowed.end(), f) == allowed.end()) {
      return platform::Status::Invalid(fmt::format("field '{}' not found", f));
    }
    // The check sees what earlier entries added, so [process, process.title] fails on its second
    // entry.
    if (m.HasKey(prefix + f).value_or(false)) {
      return platform::Status::Invalid(fmt::format("field '{}' repeated", f));
    }
    SKARVEL_RETURN_IF_ERROR(put(prefix + f, f));
  }
  // Flattening gives one entry per full dotted target, such as `t.process.pid`, with its source
  // text as the value. The loops over the mappings rely on that shape.
  return m.Flatten();
}

// Go's %v of a list of texts: "[a b]".
std::string ListText(const std::vector<std::string>& v) {
  return fmt::format("[{}]", fmt::join(v, " "));
}

std::atomic<int64_t> g_instances{0};

class AddProcessMetadata final : public Processor {
 public:
  AddProcessMetadata(Config c, Mappings mappings, ProcessCache& cache,
                     std::unique_ptr<CidProvider> cid, logp::Logger log)
      : c_(std::move(c)),
        mappings_(std::move(mappings)),
        cache_(cache),
        cid_(std::move(cid)),
        log_(std::move(log)) {}

  // The first field present decides alone: if its value cannot be parsed or its process is not
  // found, later fields are not tried. The event is returned along with the error in the failing
  // cases too.
  RunResult Run(torva::Event event) override {
    for (const std::string& field : c_.match_pids) {
      platform::Result<common::Value> value = event.GetValue(field);
      if (!value.ok()) continue;
      platform::Status st = Enrich(event, field, *value);
      if (st.ok()) return RunResult{std::move(event), {}};
      // This text must stay the same as the one Enrich returns, since the comparison is what lets
      // the error through without the "error applying" prefix.
      if (st.message() == "process not found") return RunResult{std::move(event), st};
      return RunResult{std::move(event),
                       st.Wrap(fmt::format("error applying {} processor", kName))};
    }
    if (c_.ignore_missing) return RunResult{std::move(event), {}};
    return RunResult{std::move(event), platform::Status::NotFound(
                                           "none of the fields in match_pids found in the event")};
  }

  std::string String() const override {
    std::vector<std::string> pairs;
    for (const auto& [target, source] : mappings_) {
      pairs.push_back(target + ":" + (source.AsString() ? *source.AsString() : ""));
    }
    return fmt::format(
        "{}=[match_pids={}, mappings=map[{}], ignore_missing={}, overwrite_fields={}, "
        "restricted_fields={}, host_path={}, cgroup_prefixes={}]",
        kName, ListText(c_.match_pids), fmt::join(pairs, " "), c_.ignore_missing, c_.overwrite_keys,
        c_.restricted_fields, c_.host_path, ListText(c_.cgroup_prefixes));
  }

 private:
  platform::Status Enrich(torva::Event& event, const std::string& field,
                          const common::Value& value) {
    int64_t pid = 0;
    if (const std::string* s = value.AsString()) {
      auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), pid);
      // from_chars succeeds on a leading number and stops there, so "12x" is caught only by
      // comparing `end`. An empty text fails through `ec`; "-4" parses here and is turned away by
      // the range check below.
      if (ec != std::errc() || end != s->data() + s->size()) {
        return platform::Status::Invalid(
            fmt::format("cannot convert string field '{}' to an integer", field));
      }
    } else if (const int64_t* i = value.AsInt()) {
      pid = *i;
    } else if (const uint64_t* u = value.AsUint()) {
      // Values above the int64 maximum turn negative here, for example 2^64-1 becomes -1, and so
      // fail the range check below.
      pid = static_cast<int64_t>(*u);
    } else {
      return platform::Status::Invalid(
          fmt::format("cannot parse field '{}' (not an integer or string)", field));
    }
    // Ids beyond the system's range name no process.
    const pid_t id = pid > 0 && pid <= INT32_MAX ? static_cast<pid_t>(pid) : 0;
    platform::Result<common::MapStr> metadata =
        id > 0 ? cache_.Get(id) : platform::Status::NotFound("invalid process id");
    if (!metadata.ok()) {
      log_.Debugf("failed to get process metadata for PID={}: {}", pid,
                  metadata.status().message());
      // Whatever the cause, the caller sees this one text; the cause itself goes only to the debug
      // log above.
      return platform::Status::NotFound("process not found");
    }
    if (cid_ != nullptr) {
      (void)metadata->Put("container.id", common::Value(cid_->ContainerId(id)));
    }
    common::MapStr fields = event.fields;
    for (const auto& [target, source_value] : mappings_) {
      // With default settings an event matched by process.pid already holds that target, so it is
      // refused unless overwrite_keys is true or `target` moves the results elsewhere.
      if (!c_.overwrite_keys && fields.HasKey(target).value_or(false)) {
        return platform::Status::Invalid(
            fmt::format("target field '{}' already exists and overwrite_keys is false", target));
      }
      const std::string* source = source_value.AsString();
      if (source == nullptr) return platform::Status::Invalid("source is not a string");
      SKARVEL_ASSIGN_OR_RETURN(const common::Value* v,
                               static_cast<const common::MapStr&>(*metadata).GetValue(*source));
      auto put = fields.Put(target, *v);
      if (!put.ok()) return put.status();
    }
    event.fields = std::move(fields);
    return platform::Status::OK();
  }

  Config c_;
  Mappings mappings_;
  ProcessCache& cache_;
  // Null unless some mapping has container.id as its source; Enrich then skips the cgroup lookup.
  std::unique_ptr<CidProvider> cid_;
  logp::Logger log_;
};

}  // namespace

platform::Result<std::shared_ptr<Processor>> New(const cfg::Config& settings, ProcessCache& cache,
                                                 CidProvider::CgroupReader cgroups) {
  Config c;
  platform::Status st = settings.Unpack(&c);
  if (!st.ok()) return st.Wrap(fmt::format("fail to unpack the {} configuration", kName));
  platform::Result<Mappings> mappings = ComputeMappings(c);
  if (!mappings.ok()) {
    return mappings.status().Wrap(fmt::format("error unpacking {}.target_fields", kName));
  }
  std::unique_ptr<CidProvider> cid;
  // The search goes by source because `target` may have put a prefix before the target key. The
  // break also matters for `cgroups`, which is moved from and can be handed over only once.
  for (const auto& [target, source] : *mappings) {
    if (source.AsString() != nullptr && *source.AsString() == "container.id") {
      cid = std::make_unique<CidProvider>(c.host_path, c.cgroup_prefixes,
                                          c.cgroup_cache_expire_time, std::move(cgroups));
      break;
    }
  }
  // fetch_add returns the value before the addition, so the first instance logs instance_id 1.
  // Settings that fail above use up no number.
  const int64_t id = g_instances.fetch_add(1) + 1;
  logp::Logger log = logp::Logger(std::string(kName)).With({{"instance_id", id}});
  return std::shared_ptr<Processor>(std::make_shared<AddProcessMetadata>(
      std::move(c), std::move(*mappings), cache, std::move(cid), std::move(log)));
}

platform::Status Register(Registry& registry) {
  // Leaving out the other arguments of New selects the shared process cache and the system's
  // cgroup reader.
  auto ctor = [](const cfg::Config& settings) { return New(settings); };
  SKARVEL_RETURN_IF_ERROR(registry.Register("add_process_metadata", ctor));
  return registry.RegisterForScripts("AddProcessMetadata", ctor);
}

}  // namespace torva::processors::add_process_metadata
