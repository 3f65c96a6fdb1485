// The container id of a process: the last path component of its first control group whose path
// starts with one of the configured prefixes ("/docker/<id>", "/kubepods/.../<id>").
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libtorva/common/timer/timer_service.h"
#include "libtorva/logp/logger.h"
#include "platform/procinfo.h"
#include "platform/status.h"

namespace torva::processors::add_process_metadata {

class CidProvider {
 public:
  using CgroupReader =
      std::function<platform::Result<std::vector<std::string>>(const std::string& root, pid_t)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // With a positive `cache_expire_time` ids are cached per process; an entry's lifetime starts
  // anew at every use, and a sweeper on the shared timer service drops expired entries.
  CidProvider(std::string host_path, std::vector<std::string> cgroup_prefixes,
              std::chrono::nanoseconds cache_expire_time,
              CgroupReader reader = platform::ReadCgroupPaths,
              Clock clock = std::chrono::steady_clock::now);
  ~CidProvider();
  CidProvider(const CidProvider&) = delete;
  CidProvider& operator=(const CidProvider&) = delete;

  // The container id, or "" when the process is in no container's group (or has no listing).
  std::string ContainerId(pid_t pid);

  // Drops the entries whose lifetime is over; the sweeper calls it.
  void Sweep();
  size_t cached() const;

 private:
  struct Cache {
    mutable std::mutex mu;
    std::map<pid_t, std::pair<std::string, std::chrono::steady_clock::time_point>> entries;
  };
  std::string Lookup(pid_t pid);

  const std::string host_path_;
  const std::vector<std::string> prefixes_;
  const std::chrono::nanoseconds expire_;
  CgroupReader reader_;
  Clock clock_;
  logp::Logger log_{"gosigar_cid_provider"};
  std::shared_ptr<Cache> cache_;  // null without caching
  common::timer::TimerId sweeper_ = 0;
};

}  // namespace torva::processors::add_process_metadata
