// The job manager: the directories and interval read once at start-up, and one complete sweep of
// all of them per run.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/status.h"
#include "vornhttp/sweeper/sweeper.h"

namespace vornhttp::sweeper {

class JobManager {
 public:
  explicit JobManager(SweepEnv env) : env_(std::move(env)) {}

  // Fills Paths and RemoveInterval from "kestrup.yml" in `working_dir` (the current directory when
  // empty). On failure nothing is changed.
  platform::Status Init(const std::filesystem::path& working_dir);

  // When enabled, sweeps every entry of Paths (duplicates included) on a thread of its own and
  // returns once all are done. Runs may overlap; the job manager is only read here.
  void StartJob(std::stop_token stop = {}) const;

  std::vector<std::string> paths;
  bool enabled = true;
  double remove_interval = 24;

 private:
  SweepEnv env_;
};

}  // namespace vornhttp::sweeper
