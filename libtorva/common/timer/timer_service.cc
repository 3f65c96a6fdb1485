#include "libtorva/common/timer/timer_service.h"

#include <ctime>
#include <utility>

namespace torva::common::timer {

TimerService::TimerService() : loop_([this](std::stop_token st) { Loop(st); }) {}

TimerService::~TimerService() {
  loop_.request_stop();
  loop_.join();
  std::vector<Run> runs;
  {
    std::lock_guard lock(mu_);
    runs = std::move(runs_);
    runs_.clear();
  }
  for (Run& r : runs) r.thread.request_stop();
  runs.clear();  // joins
}

TimerService& TimerService::Shared() {
  static TimerService service;
  return service;
}

TimerId TimerService::Schedule(NextFn next, Job job) {
  std::lock_guard lock(mu_);
  TimerId id = next_id_++;
  Clock::time_point due = next(Clock::now());
  timers_.emplace(id, Timer{std::move(next), std::make_shared<Job>(std::move(job)), due});
  changed_ = true;
  changed_cv_.notify_all();
  return id;
}

TimerId TimerService::ScheduleOnce(Clock::duration delay, Job job) {
  std::lock_guard lock(mu_);
  TimerId id = next_id_++;
  timers_.emplace(id, Timer{nullptr, std::make_shared<Job>(std::move(job)), Clock::now() + delay});
  changed_ = true;
  changed_cv_.notify_all();
  return id;
}

void TimerService::Cancel(TimerId id) {
  std::vector<Run> runs;
  {
    std::lock_guard lock(mu_);
    timers_.erase(id);
    changed_ = true;
    changed_cv_.notify_all();
    runs = TakeRunsLocked(false, id);
  }
  for (Run& r : runs) r.thread.request_stop();
  // Joining happens as `runs` goes out of scope, outside the lock: a run never takes mu_, but a
  // joiner holding it would stall the scheduling thread for the length of the run.
}

std::vector<TimerService::Run> TimerService::TakeRunsLocked(bool finished_only, TimerId id) {
  std::vector<Run> taken;
  std::vector<Run> kept;
  for (Run& r : runs_) {
    bool take = finished_only ? r.done->load(std::memory_order_acquire) : r.id == id;
    (take ? taken : kept).push_back(std::move(r));
  }
  runs_ = std::move(kept);
  return taken;
}

void TimerService::LaunchLocked(TimerId id, const Timer& timer) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Job> job = timer.job;
  runs_.push_back(Run{id, done, std::jthread([job, done](std::stop_token st) {
                        (*job)(st);
                        done->store(true, std::memory_order_release);
                      })});
}

void TimerService::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (timers_.empty()) {
      changed_cv_.wait(lock, stop, [this] { return changed_; });
    } else {
      Clock::time_point earliest = Clock::time_point::max();
      for (const auto& [id, t] : timers_) earliest = std::min(earliest, t.due);
      changed_cv_.wait_until(lock, stop, earliest, [this] { return changed_; });
    }
    if (stop.stop_requested()) break;
    changed_ = false;

    Clock::time_point now = Clock::now();
    for (auto it = timers_.begin(); it != timers_.end();) {
      Timer& t = it->second;
      if (t.due > now) {
        ++it;
        continue;
      }
      LaunchLocked(it->first, t);
      if (!t.next) {
        it = timers_.erase(it);
        continue;
      }
      t.due = t.next(now);
      ++it;
    }
    // Finished runs are joined here, off the lock, so the run list does not grow without bound.
    std::vector<Run> finished = TakeRunsLocked(true, 0);
    lock.unlock();
    finished.clear();
    lock.lock();
  }
}

namespace {
// Offsets of every zone in use are multiples of 15 minutes, so full local hours fall on these.
constexpr std::time_t kStep = 15 * 60;
}  // namespace

Clock::time_point NextLocalHour(Clock::time_point now) {
  std::time_t t = Clock::to_time_t(now);
  if (Clock::from_time_t(t) > now) --t;  // to_time_t may round; make t the second at or before now
  std::time_t q = t / kStep;
  if (t % kStep < 0) --q;  // floor, also before the epoch
  std::time_t candidate = (q + 1) * kStep;
  // Scan the quarter hours of the next day at most; a zone without any full hour in that span
  // (none exists) falls back to one hour from now.
  for (int i = 0; i < 4 * 26; ++i, candidate += kStep) {
    std::tm tm{};
    localtime_r(&candidate, &tm);
    if (tm.tm_min == 0 && tm.tm_sec == 0) return Clock::from_time_t(candidate);
  }
  return now + std::chrono::hours(1);
}

}  // namespace torva::common::timer
