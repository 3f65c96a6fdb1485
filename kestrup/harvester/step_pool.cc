#include "kestrup/harvester/step_pool.h"

#include <algorithm>

#include "libtorva/common/procs.h"

namespace kestrup::harvester {

StepPool::StepPool(int threads) {
  threads = std::max(threads, 1);
  threads_.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

StepPool::~StepPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  idle_cv_.notify_all();
  timekeeper_cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

StepPool& StepPool::Shared() {
  // Created at the first harvester, after the agent applied max_procs.
  static StepPool pool(torva::common::MaxProcsSet() ? torva::common::MaxProcs()
                                                    : std::max(2, torva::common::MaxProcs()));
  return pool;
}

namespace {
// The pool whose task the current thread is running, if any.
thread_local const StepPool* tls_worker_of = nullptr;
}  // namespace

StepPool::TaskId StepPool::PostAt(Clock::time_point due, Task task) {
  std::lock_guard lock(mu_);
  TaskId id = next_id_++;
  // Two statements: begin() must be taken after the insertion.
  auto it = tasks_.emplace(std::make_pair(due, id), std::move(task)).first;
  const bool earliest = it == tasks_.begin();
  due_.emplace(id, due);
  // One wake-up at most, however many workers wait. A new earliest task shortens the
  // timekeeper's wait. Without a timekeeper (it is running a task) an idle worker takes over, so
  // that a task that blocks cannot hold up the others; a worker posting from its own task (a
  // harvester parking) needs nobody, as it keeps the time itself once its task returns.
  if (earliest && timekeeper_) {
    timekeeper_cv_.notify_one();
  } else if (tls_worker_of != this && (earliest || !timekeeper_)) {
    idle_cv_.notify_one();
  }
  return id;
}

bool StepPool::Cancel(TaskId id) {
  std::lock_guard lock(mu_);
  auto d = due_.find(id);
  if (d == due_.end()) return false;
  tasks_.erase(std::make_pair(d->second, id));
  due_.erase(d);
  return true;
}

size_t StepPool::Pending() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

namespace {
constexpr std::chrono::milliseconds kLongTask{1};
// How late the timekeeper may wake for a future task. Tasks falling due within this span of the
// earliest run on one wake-up: a thousand parked harvesters whose back-offs end at nearby times
// cost a few wake-ups a second instead of one each. A task never runs before its due time.
constexpr std::chrono::milliseconds kTimerSlack{20};
}  // namespace

void StepPool::Work() {
  // One worker at a time waits for the earliest due time (the timekeeper); the others wait
  // without a time-out until a post or the timekeeper wakes them. A thousand parked harvesters
  // thus cost one timed wait, not a wake-up of every worker per firing.
  tls_worker_of = this;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (tasks_.empty()) {
      idle_cv_.wait(lock);
      continue;
    }
    auto first = tasks_.begin();
    const Clock::time_point due = first->first.first;
    Clock::time_point now = Clock::now();
    if (due > now) {
      if (timekeeper_) {
        idle_cv_.wait(lock);
        continue;
      }
      timekeeper_ = true;
      // Woken early by a new earliest task, or at the slack's end; either way the loop looks again.
      timekeeper_cv_.wait_until(lock, due + kTimerSlack);
      timekeeper_ = false;
      continue;
    }
    Task task = std::move(first->second);
    due_.erase(first->first.second);
    tasks_.erase(first);
    lock.unlock();
    task();
    task = nullptr;  // whatever the task holds goes before the lock is taken again
    const bool long_task = Clock::now() - now > kLongTask;
    lock.lock();
    // Short tasks due together (parked harvesters waking) run one after the other on this worker
    // without waking another; after a long one, another worker takes what has fallen due.
    if (long_task && !tasks_.empty() && tasks_.begin()->first.first <= Clock::now()) {
      idle_cv_.notify_one();
    }
  }
}

}  // namespace kestrup::harvester
