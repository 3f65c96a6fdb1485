/*
 * Turns the dns lookup settings into a checked Config. UnpackConfig drives the chain: Unpack fills
 * the struct, then Normalize lowercases the type, fills in a missing timeout and flattens the
 * field map into field_pairs, which DebugText prints. The Validate methods leave their object
 * unchanged and return the first problem they meet. Validate and Normalize share FlattenFields, so
 * both reject the same field maps.
 */
#include "libtorva/processors/dns/config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "libtorva/common/config_value.h"
#include "libtorva/common/mapstr.h"
#include "libtorva/common/type_name.h"

namespace torva::processors::dns {
namespace {

std::string Lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The type names a reader of the settings sees in messages about a wrong target.
// The flattened fields, or the first target that is not a string.
platform::Status FlattenFields(const cfg::Value& fields,
                               std::vector<std::pair<std::string, std::string>>* out) {
  // Clearing first lets a repeated call replace the earlier pairs instead of adding to them. After
  // a failure, `out` may hold the pairs that came before the bad target.
  out->clear();
  if (fields.is_null()) return platform::Status::OK();
  common::Value v = common::FromConfigValue(fields);
  const common::MapStr* m = v.AsMap();
  if (m == nullptr) {
    return platform::Status::Invalid(fmt::format(
        "fields must be a map of source to target field but got {}", common::SettingTypeName(v)));
  }
  for (const auto& [source, target] : m->Flatten()) {
    const std::string* s = target.AsString();
    if (s == nullptr) {
      return platform::Status::Invalid(
          fmt::format("target field for dns lookup of {} must be a string but got {}", source,
                      common::SettingTypeName(target)));
    }
    out->emplace_back(source, *s);
  }
  return platform::Status::OK();
}

std::string CacheSettingsText(const CacheSettings& s) {
  // Doubled braces are fmt's escape for a literal one, so capacities 10 and 20 print as "{TTL:...
  // InitialCapacity:10 MaxCapacity:20}".
  return fmt::format("{{TTL:{} InitialCapacity:{} MaxCapacity:{}}}", cfg::FormatDuration(s.ttl),
                     s.initial_capacity, s.max_capacity);
}

}  // namespace

std::string FieldActionText(FieldAction action) {
  switch (action) {
    case FieldAction::kAppend:
      return "append";
    case FieldAction::kReplace:
      return "replace";
  }
  // Reached only by a value outside the cases above, such as an integer cast to the enum.
  return fmt::format("unknown ({})", static_cast<int>(action));
}

platform::Status FieldActionSetting::Unpack(const cfg::RawValue& raw, FieldActionSetting* out) {
  SKARVEL_ASSIGN_OR_RETURN(std::string text, cfg::detail::ToText(raw));
  const std::string lower = Lower(text);
  // Empty text selects append, and case is ignored, so "Replace" works too. The error below quotes
  // the text as written and leaves `out` untouched.
  if (lower.empty() || lower == "append") {
    out->action = FieldAction::kAppend;
  } else if (lower == "replace") {
    out->action = FieldAction::kReplace;
  } else {
    return raw.Error(fmt::format("invalid dns field action value '{}'", text));
  }
  return platform::Status::OK();
}

platform::Status CacheConfig::Validate() const {
  // Only the failure ttl is checked here; PtrLookupCache takes the lifetime of a success from the
  // answer itself.
  if (failure_cache.ttl.count() <= 0) {
    return platform::Status::Invalid("failure_cache.ttl must be > 0");
  }
  if (success_cache.max_capacity <= 0) {
    return platform::Status::Invalid("success_cache.capacity.max must be > 0");
  }
  if (failure_cache.max_capacity <= 0) {
    return platform::Status::Invalid("failure_cache.capacity.max must be > 0");
  }
  // Equal sizes pass: an initial capacity of 1000 fits a maximum of 1000, while 1001 is refused.
  if (success_cache.max_capacity < success_cache.initial_capacity) {
    return platform::Status::Invalid(
        "success_cache.capacity.max must be >= success_cache.capacity.initial");
  }
  if (failure_cache.max_capacity < failure_cache.initial_capacity) {
    return platform::Status::Invalid(
        "failure_cache.capacity.max must be >= failure_cache.capacity.initial");
  }
  return platform::Status::OK();
}

platform::Status Config::Validate() const {
  // Compares a lowered copy, so "Reverse" is accepted even before Normalize has run.
  const std::string lower = Lower(type);
  if (lower != "reverse") {
    return platform::Status::Invalid(fmt::format(
        "invalid dns lookup type '{}' specified in config (valid values are: reverse)", lower));
  }
  // The pairs are thrown away; the call is made for its status alone.
  std::vector<std::pair<std::string, std::string>> pairs;
  return FlattenFields(fields, &pairs);
}

// Running this twice gives the same result as once. A zero timeout means unset and becomes 500 ms.
// When flattening fails, type and timeout have already been changed.
platform::Status Config::Normalize() {
  type = Lower(type);
  if (timeout.count() == 0) timeout = std::chrono::milliseconds(500);
  return FlattenFields(fields, &field_pairs);
}

std::string Config::DebugText() const {
  std::vector<std::string> pairs;
  for (const auto& [source, target] : field_pairs) pairs.push_back(source + ":" + target);
  return fmt::format(
      "{{CacheConfig:{{SuccessCache:{} FailureCache:{}}} Nameservers:[{}] Timeout:{} Type:{} "
      "Action:{} TagOnFailure:[{}] Fields:map[{}]}}",
      CacheSettingsText(cache_config.success_cache), CacheSettingsText(cache_config.failure_cache),
      fmt::join(nameservers, " "), cfg::FormatDuration(timeout), type,
      FieldActionText(action.action), fmt::join(tag_on_failure, " "), fmt::join(pairs, " "));
}

platform::Result<Config> UnpackConfig(const cfg::Config& settings) {
  Config c;
  platform::Status st = settings.Unpack(&c);
  // Normalize runs only on a fully unpacked struct; a failure of either step gets the same prefix
  // below and keeps its own status code.
  if (st.ok()) st = c.Normalize();
  if (!st.ok()) {
    return platform::Status(st.code(),
                            fmt::format("fail to unpack the dns configuration: {}", st.message()));
  }
  return c;
}

}  // namespace torva::processors::dns
