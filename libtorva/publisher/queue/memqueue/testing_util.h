// Helpers shared by the memory queue's tests and benchmarks: numbered events and an observer that
// records every acknowledgement callback in the order the queue makes them.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "libtorva/publisher/event.h"
#include "libtorva/publisher/queue/queue.h"

namespace torva::publisher::queue::memqueue::testing {

inline publisher::Event NumberedEvent(int id) {
  publisher::Event e;
  e.content.private_data = id;
  return e;
}

inline int IdOf(const publisher::Event& e) { return std::any_cast<int>(e.content.private_data); }

// Records "L<n>" for listener calls and "<name><n>" for producer callbacks, in call order.
class ACKLog : public publisher::queue::ACKListener {
 public:
  void OnACK(int n) override { Add("L", n); }

  std::function<void(int)> Producer(std::string name) {
    return [this, name](int n) { Add(name, n); };
  }

  // Waits (bounded) until `pred` holds over the entries; returns whether it did.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(entries_); });
  }
  bool WaitForEntries(size_t n) {
    return WaitFor([n](const std::vector<std::string>& e) { return e.size() >= n; });
  }
  // Sum of the counts recorded under `name`.
  long Sum(const std::string& name) {
    std::lock_guard lk(mu_);
    return SumOf(entries_, name);
  }
  bool WaitForSum(const std::string& name, long want) {
    return WaitFor([&](const std::vector<std::string>& e) { return SumOf(e, name) >= want; });
  }
  std::vector<std::string> Entries() {
    std::lock_guard lk(mu_);
    return entries_;
  }

 private:
  static long SumOf(const std::vector<std::string>& entries, const std::string& name) {
    long total = 0;
    for (const auto& e : entries) {
      size_t digits = e.find_first_of("0123456789");
      if (e.substr(0, digits) == name) total += std::stol(e.substr(digits));
    }
    return total;
  }

  void Add(const std::string& name, int n) {
    {
      std::lock_guard lk(mu_);
      entries_.push_back(name + std::to_string(n));
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

}  // namespace torva::publisher::queue::memqueue::testing
