#include "vornhttp/sweeper/job_manager.h"

#include <thread>

#include "vornhttp/sweeper/config.h"

namespace vornhttp::sweeper {

platform::Status JobManager::Init(const std::filesystem::path& working_dir) {
  SKARVEL_ASSIGN_OR_RETURN(SweepConfig config, ReadPathsFromYml(working_dir));
  Paths = std::move(config.paths);
  RemoveInterval = config.remove_interval;
  return platform::Status::OK();
}

void JobManager::StartJob(std::stop_token stop) const {
  if (!Enabled) return;
  std::vector<std::jthread> workers;
  workers.reserve(Paths.size());
  for (const std::string& dir : Paths) {
    workers.emplace_back([this, dir, stop] { Sweeper(dir, RemoveInterval, env_).Sweep(stop); });
  }
  // Leaving scope joins every worker: the run ends when each directory is done.
}

}  // namespace vornhttp::sweeper
