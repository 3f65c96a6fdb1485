/*
 * Answers reverse lookups from two tables, successes first and then failures, and asks the wrapped
 * resolver only when neither holds a live record. Each table has its own lock, and neither is held
 * while the resolver runs, so a slow query does not block hits. Threads that miss on the same
 * address at once may therefore each query it.
 */
#include "libtorva/processors/dns/cache.h"

#include <mutex>

namespace torva::processors::dns {

template <typename R>
void PtrLookupCache::Table<R>::Store(std::string_view key, R record) {
  std::unique_lock lock(mu);
  // The find below must come after this erase: the entry removed may be this very key, and an
  // iterator taken earlier would then dangle.
  if (entries.size() >= max_size && !entries.empty()) entries.erase(entries.begin());
  auto it = entries.find(key);
  if (it != entries.end()) {
    it->second = std::move(record);
  } else {
    entries.emplace(std::string(key), std::move(record));
  }
}

platform::Result<std::unique_ptr<PtrLookupCache>> PtrLookupCache::New(
    const CacheConfig& config, std::unique_ptr<PtrResolver> resolver, monitoring::Registry* metrics,
    Clock clock) {
  SKARVEL_RETURN_IF_ERROR(config.Validate());
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<PtrLookupCache>(
      new PtrLookupCache(config, std::move(resolver), metrics, std::move(clock)));
}

PtrLookupCache::PtrLookupCache(const CacheConfig& config, std::unique_ptr<PtrResolver> resolver,
                               monitoring::Registry* metrics, Clock clock)
    : resolver_(std::move(resolver)),
      clock_(std::move(clock)),
      failure_ttl_(config.failure_cache.ttl),
      hits_(monitoring::NewUint(metrics, "cache.hits")),
      misses_(monitoring::NewUint(metrics, "cache.misses")) {
  success_.max_size = static_cast<size_t>(config.success_cache.max_capacity);
  success_.entries.reserve(static_cast<size_t>(config.success_cache.initial_capacity));
  failure_.max_size = static_cast<size_t>(config.failure_cache.max_capacity);
  failure_.entries.reserve(static_cast<size_t>(config.failure_cache.initial_capacity));
}

platform::Result<Ptr> PtrLookupCache::LookupPtr(std::string_view address) {
  const auto now = clock_();
  {
    std::shared_lock lock(success_.mu);
    auto it = success_.entries.find(address);
    if (it != success_.entries.end() && !(it->second.expires < now)) {
      hits_->Inc();
      // The expiry check above keeps a negative count from reaching the unsigned cast. Fractions
      // are cut: 1.9 s left is reported as 1.
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(it->second.expires - now);
      return Ptr{it->second.host, static_cast<uint32_t>(left.count())};
    }
  }
  {
    std::shared_lock lock(failure_.mu);
    auto it = failure_.entries.find(address);
    if (it != failure_.entries.end() && !(it->second.expires < now)) {
      hits_->Inc();
      const platform::Status& e = it->second.error;
      return platform::Status(e.code(), e.message() + " (from failure cache)");
    }
  }
  misses_->Inc();
  platform::Result<Ptr> got = resolver_->LookupPtr(address);
  if (!got.ok()) {
    failure_.Store(address, FailureRecord{got.status(), now + failure_ttl_});
    return got;
  }
  // Lifetime runs from `now`, read before the query, so time spent resolving counts against it.
  success_.Store(address, PtrRecord{got->host, now + std::chrono::seconds(got->ttl)});
  return got;
}

}  // namespace torva::processors::dns
