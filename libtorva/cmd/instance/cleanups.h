// Clean-up steps registered as a lifecycle advances, run in reverse order of registration on every
// way out.
#pragma once

#include <functional>
#include <vector>

namespace torva::cmd::instance {

class Cleanups {
 public:
  Cleanups() = default;
  Cleanups(const Cleanups&) = delete;
  Cleanups& operator=(const Cleanups&) = delete;
  ~Cleanups() { RunAll(); }

  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  // Runs the registered steps, last first, and forgets them.
  void RunAll() {
    while (!steps_.empty()) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      if (step) step();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace torva::cmd::instance
