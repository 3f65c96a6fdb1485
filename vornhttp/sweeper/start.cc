/*
 * Brings the sweeper up and ties its schedule to a handle. Start must load the configuration
 * before it sweeps, and the first sweep must end before the timer is set. The timer callback
 * shares ownership of the job manager with the handle, so the object stays alive for whichever of
 * them lasts longer.
 */
#include "vornhttp/sweeper/start.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vornhttp::sweeper {
namespace {

[[noreturn]] void ExitWithMessage(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fflush(stdout);
  // A configuration that cannot be read is a failure, and the exit status says so.
  std::exit(1);
}

}  // namespace

SweeperHandle& SweeperHandle::operator=(SweeperHandle&& other) noexcept {
  if (this != &other) {
    // The handle's own schedule has to be cancelled before its timer and id are overwritten, or
    // nothing could cancel it any more.
    Reset();
    timers_ = std::exchange(other.timers_, nullptr);
    id_ = std::exchange(other.id_, 0);
    jobs_ = std::move(other.jobs_);
  }
  return *this;
}

// Clearing the timer pointer makes a second call, or the destructor after a call, do nothing. The
// job manager is kept, so jobs() still answers afterwards.
void SweeperHandle::Reset() {
  if (timers_) timers_->Cancel(id_);
  timers_ = nullptr;
  id_ = 0;
}

SweeperHandle Start(StartOptions options) {
  SweepEnv env = DefaultSweepEnv();
  if (options.now) env.now = std::move(options.now);
  if (options.log) env.log = std::move(options.log);

  auto jobs = std::make_shared<JobManager>(std::move(env));
  jobs->enabled = true;
  if (platform::Status st = jobs->Init(options.working_dir); !st.ok()) {
    std::string message = "Error reading config file: " + st.message();
    if (options.fatal) {
      options.fatal(message);
      return SweeperHandle();
    }
    ExitWithMessage(message);
  }

  jobs->StartJob();  // the first sweep finishes before start-up goes on

  torva::common::timer::TimerService* timers =
      options.timers ? options.timers : &torva::common::timer::TimerService::Shared();
  torva::common::timer::NextFn schedule =
      options.schedule ? std::move(options.schedule) : torva::common::timer::NextLocalHour;
  std::shared_ptr<const JobManager> shared = jobs;
  torva::common::timer::TimerId id =
      timers->Schedule(std::move(schedule), [shared](std::stop_token st) { shared->StartJob(st); });
  return SweeperHandle(timers, id, std::move(shared));
}

}  // namespace vornhttp::sweeper
