/*
 * Blocks the calling thread until one of several stop tokens fires or a deadline passes, by
 * hanging a callback on each token that wakes a local condition variable.
 */
#include "kestrup/channel/signal.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrup::channel {

int WaitAny(std::initializer_list<std::stop_token> tokens,
            std::chrono::steady_clock::time_point deadline) {
  std::mutex mu;
  std::condition_variable cv;
  auto fired = [&]() -> int {
    int i = 0;
    for (const std::stop_token& t : tokens) {
      // The lowest index wins when several tokens are stopped.
      if (t.stop_requested()) return i;
      ++i;
    }
    return -1;
  };
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> callbacks;
  for (const std::stop_token& t : tokens) {
    callbacks.push_back(
        std::make_unique<std::stop_callback<std::function<void()>>>(t, std::function<void()>([&] {
                                                                      // Holding mu keeps the wake-up from falling between
                                                                      // the waiter's check and its sleep.
                                                                      std::lock_guard lock(mu);
                                                                      cv.notify_all();
                                                                    })));
  }
  // Locked only after the callbacks are registered: a token already stopped runs its callback
  // inside the constructor, on this thread, which would deadlock on mu. Being declared after them,
  // the lock is also released before their destructors wait for a callback still running.
  std::unique_lock lock(mu);
  int index = -1;
  auto ready = [&] { return (index = fired()) >= 0; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    cv.wait(lock, ready);
  } else {
    cv.wait_until(lock, deadline, ready);
  }
  return index;
}

}  // namespace kestrup::channel
