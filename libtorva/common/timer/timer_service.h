// One background thread that fires many recurring timers.
//
// Timers share the service's single scheduling thread; no timer owns a thread of its own. Each
// firing runs its job on a fresh thread, so a slow run never delays other timers and runs of the
// same timer may overlap (a run starts on schedule even if the previous one has not finished).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace torva::common::timer {

using Clock = std::chrono::system_clock;

// Given the current time, returns the next time a timer fires; the result must lie after `now`.
using NextFn = std::function<Clock::time_point(Clock::time_point now)>;

// The body of one run. The token is signalled when the timer is cancelled or the service stops; a
// long job should watch it and return early.
using Job = std::function<void(std::stop_token)>;

using TimerId = std::uint64_t;

class TimerService {
 public:
  TimerService();
  // Stops the scheduling thread and waits for every run in progress.
  ~TimerService();

  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // The process-wide service, created on first use and stopped at process exit.
  static TimerService& Shared();

  // Adds a recurring timer whose first firing is next(now). Returns its id for Cancel.
  TimerId Schedule(NextFn next, Job job);

  // Adds a timer that fires once, `delay` from now, and is then forgotten (Cancel still signals and
  // waits for its run).
  TimerId ScheduleOnce(Clock::duration delay, Job job);

  // Removes the timer, signals its runs in progress and waits for them to end. Unknown ids are
  // ignored. Must not be called from within the timer's own job.
  void Cancel(TimerId id);

 private:
  struct Timer {
    NextFn next;  // null for a timer that fires once
    std::shared_ptr<Job> job;
    Clock::time_point due;
  };
  struct Run {
    TimerId id;
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  void Loop(std::stop_token stop);
  // Starts a run of `timer` on its own thread. Requires mu_ held.
  void LaunchLocked(TimerId id, const Timer& timer);
  // Moves out of runs_ either the finished runs (`finished_only`) or every run of timer `id`.
  std::vector<Run> TakeRunsLocked(bool finished_only, TimerId id);

  std::mutex mu_;
  std::condition_variable_any changed_cv_;
  bool changed_ = false;  // guarded by mu_: the timer set changed, recompute the earliest due time
  TimerId next_id_ = 1;
  std::map<TimerId, Timer> timers_;
  std::vector<Run> runs_;
  std::jthread loop_;  // declared last: started after the members it uses exist
};

// The next moment after `now` at which the local wall clock reads a full hour (minute 0, second 0)
// in the process's time zone. Works for zones whose offsets are not whole hours and across daylight
// saving changes (a repeated hour fires twice, a skipped one not at all).
Clock::time_point NextLocalHour(Clock::time_point now);

}  // namespace torva::common::timer
