// Start-up of the sweeper: read the configuration, sweep once before returning, then sweep again at
// the top of every local hour for as long as the returned handle lives.
//
// The program entry calls Start() first, before it looks at its command line, so every process of
// the program (launcher and agent alike) sweeps.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "libtorva/common/timer/timer_service.h"
#include "vornhttp/sweeper/job_manager.h"

namespace vornhttp::sweeper {

struct StartOptions {
  // Where "kestrup.yml" is looked for; empty means the process's current directory.
  std::filesystem::path working_dir;
  // The current time; empty means the system clock.
  std::function<Clock::time_point()> now;
  // Console messages; empty means the process's plain message logger.
  std::function<void(std::string_view)> log;
  // Called with "Error reading config file: <error>" when the configuration cannot be read. Empty
  // means: write the text to standard output without a line break and end the process with
  // status 1. If a replacement returns, Start returns a handle with nothing scheduled.
  std::function<void(std::string_view message)> fatal;
  // The timer service that runs the schedule; null means the process-wide one.
  torva::common::timer::TimerService* timers = nullptr;
  // When the following runs fall due; empty means at every full local hour.
  torva::common::timer::NextFn schedule;
};

// Owns the sweeper's schedule: destroying it cancels the schedule and waits for runs in progress.
class SweeperHandle {
 public:
  SweeperHandle() = default;
  SweeperHandle(torva::common::timer::TimerService* timers, torva::common::timer::TimerId id,
                std::shared_ptr<const JobManager> jobs)
      : timers_(timers), id_(id), jobs_(std::move(jobs)) {}
  ~SweeperHandle() { Reset(); }
  SweeperHandle(SweeperHandle&& other) noexcept { *this = std::move(other); }
  SweeperHandle& operator=(SweeperHandle&& other) noexcept;

  // Whether the hourly runs are scheduled.
  bool scheduled() const { return timers_ != nullptr; }
  // The job manager built at start-up; null when the configuration could not be read.
  const JobManager* jobs() const { return jobs_.get(); }

  // Cancels the schedule now.
  void Reset();

 private:
  torva::common::timer::TimerService* timers_ = nullptr;
  torva::common::timer::TimerId id_ = 0;
  std::shared_ptr<const JobManager> jobs_;
};

SweeperHandle Start(StartOptions options = {});

}  // namespace vornhttp::sweeper
