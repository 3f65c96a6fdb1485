// The process-wide cache of process metadata: what the system tells about a process id, kept for
// 30 seconds after the lookup, failures included.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <shared_mutex>

#include "libtorva/common/mapstr.h"
#include "platform/procinfo.h"
#include "platform/status.h"

namespace torva::processors::add_process_metadata {

// The metadata of one process: process.name, .title (the arguments joined by blanks),
// .executable, .args, .env (present and empty), .pid, .ppid and .start_time.
common::MapStr ProcessMetadata(const platform::ProcessDetails& d);

class ProcessCache {
 public:
  using Reader = std::function<platform::Result<platform::ProcessDetails>(pid_t)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kLifetime{30};

  explicit ProcessCache(Reader reader = platform::ReadProcessDetails,
                        Clock clock = std::chrono::steady_clock::now)
      : reader_(std::move(reader)), clock_(std::move(clock)) {}

  // The process's metadata (a copy) or the failure of reading it. An entry is replaced only
  // once it has expired; concurrent misses on one process read it once.
  platform::Result<common::MapStr> Get(pid_t pid);

  // The cache every processor instance shares.
  static ProcessCache& Shared();

 private:
  struct Entry {
    platform::Result<common::MapStr> metadata = platform::Status::NotFound("");
    std::chrono::steady_clock::time_point expires;
  };

  Reader reader_;
  Clock clock_;
  std::shared_mutex mu_;
  std::map<pid_t, Entry> entries_;
};

}  // namespace torva::processors::add_process_metadata
