#include "vornhttp/sweeper/job_manager.h"

#include <thread>

#include "vornhttp/sweeper/config.h"

namespace vornhttp::sweeper {

platform::Status JobManager::Init(const std::filesystem::path& working_dir) {
  SKARVEL_ASSIGN_OR_RETURN(SweepConfig config, ReadPathsFromYml(working_dir));
  paths = std::move(config.paths);
  remove_interval = config.remove_interval;
  return platform::Status::OK();
}

void JobManager::StartJob(std::stop_token stop) const {
  if (!enabled) return;
  std::vector<std::jthread> workers;
  workers.reserve(paths.size());
  for (const std::string& dir : paths) {
    workers.emplace_back([this, dir, stop] { Sweeper(dir, remove_interval, env_).Sweep(stop); });
  }
  // Leaving scope joins every worker: the run ends when each directory is done.
}

}  // namespace vornhttp::sweeper
