// PtrLookupCache: answers of a resolver kept for their records' lifetime, failures for a fixed
// time, both bounded in size.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libtorva/monitoring/metrics.h"
#include "libtorva/monitoring/registry.h"
#include "libtorva/processors/dns/config.h"
#include "libtorva/processors/dns/resolver.h"
#include "platform/status.h"

namespace torva::processors::dns {

// A cache in front of a resolver. A hit (an answer or a failure that has not expired) counts
// `cache.hits` and does not ask the resolver; a miss counts `cache.misses` and stores the outcome.
// A failure served from the cache carries " (from failure cache)" after its text. When a cache
// holds its maximum, storing first removes one arbitrary entry; expired entries stay until they
// are replaced or removed that way. Safe for concurrent lookups (reads take a shared lock).
class PtrLookupCache final : public PtrResolver {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Checks the settings as CacheConfig::Validate does and fails with its message.
  static platform::Result<std::unique_ptr<PtrLookupCache>> New(
      const CacheConfig& config, std::unique_ptr<PtrResolver> resolver,
      monitoring::Registry* metrics, Clock clock = std::chrono::steady_clock::now);

  // The answer carries its remaining lifetime in whole seconds when it comes from the cache.
  platform::Result<Ptr> LookupPtr(std::string_view address) override;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct PtrRecord {
    std::string host;
    std::chrono::steady_clock::time_point expires;
  };
  struct FailureRecord {
    platform::Status error;
    std::chrono::steady_clock::time_point expires;
  };
  template <typename R>
  struct Table {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, R, Hash, std::equal_to<>> entries;
    size_t max_size = 0;
    void Store(std::string_view key, R record);
  };

  PtrLookupCache(const CacheConfig& config, std::unique_ptr<PtrResolver> resolver,
                 monitoring::Registry* metrics, Clock clock);

  std::unique_ptr<PtrResolver> resolver_;
  Clock clock_;
  std::chrono::nanoseconds failure_ttl_;
  Table<PtrRecord> success_;
  Table<FailureRecord> failure_;
  std::shared_ptr<monitoring::Uint> hits_;
  std::shared_ptr<monitoring::Uint> misses_;
};

}  // namespace torva::processors::dns
