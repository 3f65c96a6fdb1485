#include "kestrup/harvester/step_pool.h"

#include <algorithm>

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
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

StepPool& StepPool::Shared() {
  static StepPool pool(std::max(2, static_cast<int>(std::thread::hardware_concurrency())));
  return pool;
}

StepPool::TaskId StepPool::PostAt(Clock::time_point due, Task task) {
  TaskId id;
  bool earliest;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    auto it = tasks_.emplace(std::make_pair(due, id), std::move(task)).first;
    due_.emplace(id, due);
    earliest = it == tasks_.begin();
  }
  // Only a new earliest task changes when a sleeping worker must wake.
  if (earliest) cv_.notify_one();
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

void StepPool::Work() {
  std::unique_lock lock(mu_);
  while (true) {
    if (stopping_) return;
    if (tasks_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = tasks_.begin();
    const Clock::time_point due = first->first.first;
    if (due > Clock::now()) {
      cv_.wait_until(lock, due);
      continue;
    }
    Task task = std::move(first->second);
    due_.erase(first->first.second);
    tasks_.erase(first);
    // Another task may be due as well: let a second worker look while this one runs.
    const bool more = !tasks_.empty();
    lock.unlock();
    if (more) cv_.notify_one();
    task();
    task = nullptr;  // whatever the task holds goes before the lock is taken again
    lock.lock();
  }
}

}  // namespace kestrup::harvester
