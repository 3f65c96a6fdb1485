/*
 * Turns process details into a nested metadata map and keeps each outcome until it expires. Get
 * tries the map under a shared lock first; on a miss it takes the exclusive lock, looks again and
 * reads the process while holding it, so requests for other processes wait meanwhile.
 */
#include "libtorva/processors/add_process_metadata/process_cache.h"

#include <mutex>
#include <string>

namespace torva::processors::add_process_metadata {

common::MapStr ProcessMetadata(const platform::ProcessDetails& d) {
  std::string title;
  for (const std::string& a : d.args) {
    if (!title.empty()) title.push_back(' ');
    title += a;
  }
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(d.start_time.time_since_epoch());
  common::MapStr process{
      {"name", d.name},
      {"title", std::move(title)},
      {"executable", d.exe},
      {"args", common::Value::Strings(d.args)},
      {"env", common::MapStr()},
      {"pid", static_cast<int64_t>(d.pid)},
      {"ppid", static_cast<int64_t>(d.ppid)},
      {"start_time", common::Time::FromUnixNanos(nanos.count())},
  };
  return common::MapStr{{"process", std::move(process)}};
}

platform::Result<common::MapStr> ProcessCache::Get(pid_t pid) {
  {
    std::shared_lock lock(mu_);
    auto it = entries_.find(pid);
    if (it != entries_.end() && clock_() < it->second.expires) return it->second.metadata;
  }
  std::unique_lock lock(mu_);
  const auto now = clock_();
  // Another thread may have stored the entry between the release of the shared lock and this
  // point.
  auto it = entries_.find(pid);
  if (it != entries_.end() && now < it->second.expires) return it->second.metadata;
  Entry entry;
  platform::Result<platform::ProcessDetails> details = reader_(pid);
  if (details.ok()) {
    entry.metadata = ProcessMetadata(*details);
  } else {
    entry.metadata = details.status();
  }
  // `now` was taken before the read, so the time spent reading counts towards the lifetime.
  entry.expires = now + kLifetime;
  // Expired entries of processes that were not asked for again go when the map is swept here.
  if (entries_.size() > 1024) {
    std::erase_if(entries_, [&](const auto& e) { return !(now < e.second.expires); });
  }
  auto [pos, inserted] = entries_.insert_or_assign(pid, std::move(entry));
  return pos->second.metadata;
}

ProcessCache& ProcessCache::Shared() {
  // The cache is never deleted, so it stays usable for processors destroyed late during program
  // exit.
  static ProcessCache* cache = new ProcessCache();
  return *cache;
}

}  // namespace torva::processors::add_process_metadata
