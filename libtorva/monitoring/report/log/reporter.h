// The metrics log: every period, one info record with the metrics that changed; at stop, the
// totals and the uptime.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "libtorva/cfg/config.h"
#include "libtorva/logp/logger.h"
#include "libtorva/monitoring/registry.h"
#include "libtorva/monitoring/snapshot.h"
#include "platform/status.h"

namespace torva::monitoring::report::log {

// The `logging.metrics` section.
struct Settings {
  bool enabled = true;
  std::chrono::nanoseconds period = std::chrono::seconds(30);

  static void Describe(cfg::Record<Settings>& r) {
    r.Field("enabled", &Settings::enabled);
    r.Field("period", &Settings::period, "positive");
  }
};

// Reads `registry` (Default() when null) in full mode on its own task. Stop (or destruction)
// writes the totals and returns after the task has ended.
class Reporter {
 public:
  static platform::Result<std::unique_ptr<Reporter>> Start(
      Settings settings, monitoring::Registry* registry = nullptr);
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  void Stop();

 private:
  Reporter(Settings settings, monitoring::Registry* registry);
  void Run(std::stop_token stop);
  void LogDelta(const monitoring::FlatSnapshot& delta, std::string_view message);

  const Settings settings_;
  monitoring::Registry* const registry_;
  const logp::Logger logger_{"monitoring"};
  monitoring::FlatSnapshot previous_;
  std::mutex stop_mu_;
  std::jthread task_;
};

// Unpacks the `logging.metrics` section (absent: defaults) and starts a reporter.
platform::Result<std::unique_ptr<Reporter>> MakeReporter(const cfg::Config& section);

}  // namespace torva::monitoring::report::log
