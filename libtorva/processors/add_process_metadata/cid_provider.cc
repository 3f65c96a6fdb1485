/*
 * Finds the container id of a process from its control group paths and, if an expiry time is set,
 * remembers the answers. ContainerId answers from the cache or calls Lookup and stores the
 * outcome, empty ids included. Each use renews an entry, and Sweep, run by a timer, drops those
 * left unused for too long.
 */
#include "libtorva/processors/add_process_metadata/cid_provider.h"

namespace torva::processors::add_process_metadata {

CidProvider::CidProvider(std::string host_path, std::vector<std::string> cgroup_prefixes,
                         std::chrono::nanoseconds cache_expire_time, CgroupReader reader,
                         Clock clock)
    : host_path_(std::move(host_path)),
      prefixes_(std::move(cgroup_prefixes)),
      expire_(cache_expire_time),
      reader_(std::move(reader)),
      clock_(std::move(clock)) {
  if (expire_.count() <= 0) return;
  log_.Debugf("Initializing cgroup cache");
  cache_ = std::make_shared<Cache>();
  // The sweep period equals the expiry time, so an unused entry may stay for up to about two
  // periods after its last use.
  const auto period = std::chrono::duration_cast<common::timer::Clock::duration>(expire_);
  sweeper_ = common::timer::TimerService::Shared().Schedule(
      [period](common::timer::Clock::time_point now) { return now + period; },
      [this](std::stop_token) { Sweep(); });
}

// Cancel waits for a sweep in progress, so no sweep outlives the provider.
CidProvider::~CidProvider() {
  // A zero id means that caching is off and no timer was scheduled.
  if (sweeper_ != 0) common::timer::TimerService::Shared().Cancel(sweeper_);
}

void CidProvider::Sweep() {
  if (cache_ == nullptr) return;
  const auto now = clock_();
  std::lock_guard lock(cache_->mu);
  for (auto it = cache_->entries.begin(); it != cache_->entries.end();) {
    if (it->second.second < now) {
      log_.Debugf("Evicted cached cgroups for PID={}", it->first);
      it = cache_->entries.erase(it);
    } else {
      ++it;
    }
  }
}

size_t CidProvider::cached() const {
  if (cache_ == nullptr) return 0;
  std::lock_guard lock(cache_->mu);
  return cache_->entries.size();
}

std::string CidProvider::ContainerId(pid_t pid) {
  if (cache_ != nullptr) {
    std::lock_guard lock(cache_->mu);
    auto it = cache_->entries.find(pid);
    if (it != cache_->entries.end()) {
      it->second.second = clock_() + expire_;
      log_.Debugf("Using cached container id for pid={}", pid);
      return it->second.first;
    }
  }
  // The lookup runs without the lock, so a slow read does not hold up other callers. Two threads
  // missing the same process may both read it; the later result stays.
  std::string id = Lookup(pid);
  if (cache_ != nullptr) {
    std::lock_guard lock(cache_->mu);
    cache_->entries.insert_or_assign(pid, std::make_pair(id, clock_() + expire_));
  }
  return id;
}

std::string CidProvider::Lookup(pid_t pid) {
  platform::Result<std::vector<std::string>> paths = reader_(host_path_, pid);
  if (!paths.ok()) {
    // A missing listing is an ordinary outcome and gives an empty id without a log line.
    if (paths.status().code() != platform::Code::kNotFound) {
      log_.Debugf("failed to get cgroups for pid={}: {}", pid, paths.status().message());
    }
    return "";
  }
  // The first path that matches any prefix wins. "/kubepods/burstable/pod1/0123abcd/" loses its
  // trailing slash and yields "0123abcd".
  for (const std::string& path : *paths) {
    for (const std::string& prefix : prefixes_) {
      if (!path.starts_with(prefix)) continue;
      std::string_view p = path;
      while (!p.empty() && p.back() == '/') p.remove_suffix(1);
      const size_t slash = p.rfind('/');
      return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
    }
  }
  return "";
}

}  // namespace torva::processors::add_process_metadata
