// SignalWait: waits for the first of several added waits to end.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace kestrup::torvaer {

class SignalWait {
 public:
  // Ends the waits still running (they see their token stopped) and joins them.
  ~SignalWait() {
    cancel_.request_stop();
    threads_.clear();
  }

  // Runs `fn` in a task of its own; its return counts as a signal. `fn` must return soon once
  // its token is stopped.
  void Add(std::function<void(std::stop_token)> fn) {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    threads_.emplace_back([this, fn = std::move(fn)] {
      fn(cancel_.get_token());
      std::lock_guard lock(mu_);
      ++signals_;
      cv_.notify_all();
    });
  }

  // With anything added, waits for one signal and consumes it.
  void Wait() {
    std::unique_lock lock(mu_);
    if (count_ == 0) return;
    cv_.wait(lock, [this] { return signals_ > 0; });
    --signals_;
    --count_;
  }

 private:
  std::stop_source cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  int signals_ = 0;
  std::vector<std::jthread> threads_;
};

}  // namespace kestrup::torvaer
