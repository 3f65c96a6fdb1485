// A few threads shared by all harvesters that can give their thread back while they wait for
// their file to grow. A harvester runs one step at a time on the pool: it reads until its file has
// nothing new, then posts its next step for when its back-off has passed. Many idle files thus
// cost no thread each.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrup::harvester {

class StepPool {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;
  using TaskId = uint64_t;

  // Starts `threads` (at least 1) worker threads.
  explicit StepPool(int threads);
  // Drops the tasks not yet started and waits for those running.
  ~StepPool();

  StepPool(const StepPool&) = delete;
  StepPool& operator=(const StepPool&) = delete;

  // The process-wide pool: as many threads as `max_procs` when it is set (torva::common::
  // MaxProcs), else as many as the machine has cores, at least two.
  static StepPool& Shared();

  // Runs `task` on a pool thread as soon as one is free, after the tasks already due.
  TaskId Post(Task task) { return PostAt(Clock::now(), std::move(task)); }
  // Runs `task` once `delay` has passed.
  TaskId PostAfter(Clock::duration delay, Task task) {
    return PostAt(Clock::now() + delay, std::move(task));
  }
  TaskId PostAt(Clock::time_point due, Task task);
  // Removes a task that has not started: true when it was removed and will never run; false when
  // it has started (or finished, or never existed).
  bool Cancel(TaskId id);

  // Tasks waiting, due or not (for tests and metrics).
  size_t Pending() const;

 private:
  void Work();

  mutable std::mutex mu_;
  std::condition_variable idle_cv_;        // workers without a due time to wait for
  std::condition_variable timekeeper_cv_;  // the one worker waiting for the earliest due time
  bool stopping_ = false;
  bool timekeeper_ = false;  // a worker waits for the earliest due time
  TaskId next_id_ = 1;
  // Ordered by due time, then by posting order: equal due times run first come, first served.
  std::map<std::pair<Clock::time_point, TaskId>, Task> tasks_;
  std::unordered_map<TaskId, Clock::time_point> due_;
  std::vector<std::thread> threads_;
};

}  // namespace kestrup::harvester
