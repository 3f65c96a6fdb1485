// Settings of the `dns` processor.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "libtorva/cfg/config.h"
#include "platform/status.h"

namespace torva::processors::dns {

// What happens to a target that holds a value already.
enum class FieldAction : uint8_t { kAppend = 0, kReplace = 1 };
// "append", "replace", else "unknown (<n>)".
std::string FieldActionText(FieldAction action);

// Reads "append" or "replace" in any case; an empty text is append. Anything else fails with
// "invalid dns field action value '<text>'".
struct FieldActionSetting {
  FieldAction action = FieldAction::kAppend;
  static platform::Status Unpack(const cfg::RawValue& raw, FieldActionSetting* out);
};

struct CacheSettings {
  std::chrono::nanoseconds ttl{0};
  int64_t initial_capacity = 1000;
  int64_t max_capacity = 10000;
  static void Describe(cfg::Record<CacheSettings>& r) {
    r.Field("ttl", &CacheSettings::ttl);
    r.Field("capacity.initial", &CacheSettings::initial_capacity, "min=0");
    r.Field("capacity.max", &CacheSettings::max_capacity, "min=1");
  }
};

// Read under the key `cacheconfig`. Answers live for their records' lifetime (the success TTL has
// no effect); failures for the failure TTL.
struct CacheConfig {
  CacheSettings success_cache;
  CacheSettings failure_cache{std::chrono::minutes(1), 1000, 10000};
  static void Describe(cfg::Record<CacheConfig>& r) {
    r.Field("success_cache", &CacheConfig::success_cache);
    r.Field("failure_cache", &CacheConfig::failure_cache);
  }
  // In this order: "failure_cache.ttl must be > 0", "success_cache.capacity.max must be > 0",
  // "failure_cache.capacity.max must be > 0", "success_cache.capacity.max must be >=
  // success_cache.capacity.initial", "failure_cache.capacity.max must be >=
  // failure_cache.capacity.initial".
  platform::Status Validate() const;
};

struct Config {
  CacheConfig cache_config;
  std::vector<std::string> nameservers;
  std::chrono::nanoseconds timeout = std::chrono::milliseconds(500);
  std::string type;
  FieldActionSetting action;
  std::vector<std::string> tag_on_failure;
  cfg::Value fields;  // source -> target, nested maps meaning dotted sources

  // Filled by Validate: the flattened `fields`, sorted by source.
  std::vector<std::pair<std::string, std::string>> field_pairs;

  static void Describe(cfg::Record<Config>& r) {
    r.Field("cacheconfig", &Config::cache_config);
    r.Field("nameservers", &Config::nameservers);
    r.Field("timeout", &Config::timeout);
    r.Field("type", &Config::type, "required");
    r.Field("action", &Config::action);
    r.Field("tag_on_failure", &Config::tag_on_failure);
    r.Field("fields", &Config::fields);
  }
  // The lookup type (lower-cased, only "reverse") and the targets (strings only).
  platform::Status Validate() const;
  // Lower-cases `type` and flattens `fields` after a successful unpack.
  platform::Status Normalize();

  // The settings record with its field names, for the debug log.
  std::string DebugText() const;
};

// Reads and checks the settings: "fail to unpack the dns configuration: <cause>".
platform::Result<Config> UnpackConfig(const cfg::Config& settings);

}  // namespace torva::processors::dns
