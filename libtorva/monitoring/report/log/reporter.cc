/*
 * Logs metric changes at a fixed period from a background task. Start checks the settings and
 * launches the task, which collects a snapshot at each tick, logs its delta against the one before
 * and keeps it for the next tick. A stop request ends the loop, after which the same task writes
 * the totals, the uptime and a closing line. Stop joins the task, so these records are written
 * before it returns.
 */
#include "libtorva/monitoring/report/log/reporter.h"

#include "libtorva/monitoring/namespace.h"
#include "libtorva/monitoring/report/log/delta.h"

namespace torva::monitoring::report::log {
namespace {

std::string PeriodText(std::chrono::nanoseconds d) { return cfg::FormatDuration(d); }

}  // namespace

platform::Result<std::unique_ptr<Reporter>> Reporter::Start(Settings settings,
                                                            monitoring::Registry* registry) {
  if (settings.period <= std::chrono::nanoseconds::zero()) {
    return platform::Status::Invalid("metrics logging period must be positive");
  }
  // Held by pointer so that the address given to the task stays fixed when the result is moved to
  // the caller. The task starts only once the object is fully built.
  std::unique_ptr<Reporter> r(new Reporter(settings, registry));
  r->task_ = std::jthread([raw = r.get()](std::stop_token stop) { raw->Run(stop); });
  return r;
}

Reporter::Reporter(Settings settings, monitoring::Registry* registry)
    : settings_(settings), registry_(registry != nullptr ? registry : monitoring::Default()) {}

Reporter::~Reporter() { Stop(); }

void Reporter::Stop() {
  // The lock is held across the join, so a second caller waits until the task has ended and then
  // finds nothing to join. The task itself must not call this.
  std::lock_guard lock(stop_mu_);
  if (!task_.joinable()) return;
  task_.request_stop();
  task_.join();
}

void Reporter::LogDelta(const monitoring::FlatSnapshot& delta, std::string_view message) {
  nlohmann::ordered_json field = {{"metrics", Nested(delta)}};
  std::vector<logp::Field> fields{logp::Field("monitoring", std::move(field))};
  logger_.Log(logp::Level::kInfo, logp::Severity::kInfo, std::source_location::current(), message,
              fields);
}

void Reporter::Run(std::stop_token stop) {
  const std::string period = PeriodText(settings_.period);
  logger_.Infof("Starting metrics logging every {}", period);
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + settings_.period;
  while (true) {
    {
      // The predicate is always false, so a spurious wakeup goes back to sleep and only the
      // deadline or a stop request ends the wait. The wait itself then returns false, and
      // stop_requested tells the two apart.
      std::unique_lock lock(mu);
      // Sleeps until the tick or a stop request; never spins.
      if (cv.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) break;
    }
    next += settings_.period;
    auto now = std::chrono::steady_clock::now();
    // With a 10 s period, a tick due at 10 s that runs at 35 s moves the next one to 45 s. One
    // that runs at 12 s keeps the next at 20 s, so small delays don't add up.
    if (next <= now) next = now + settings_.period;  // skip ticks missed while suspended

    monitoring::FlatSnapshot current =
        monitoring::CollectFlatSnapshot(*registry_, monitoring::Mode::kFull);
    monitoring::FlatSnapshot delta = MakeDelta(previous_, current);
    if (IsEmpty(delta)) {
      logger_.Infof("No non-zero metrics in the last {}", period);
    } else {
      LogDelta(delta, "Non-zero metrics in the last " + period);
    }
    // Only this task uses previous_, so it needs no lock. It starts empty, which makes the first
    // delta cover everything counted so far.
    previous_ = std::move(current);
  }

  // Comparing with an empty snapshot turns differences into totals. This record is written even
  // when no tick ever came.
  monitoring::FlatSnapshot totals =
      MakeDelta({}, monitoring::CollectFlatSnapshot(*registry_, monitoring::Mode::kFull));
  LogDelta(totals, "Total non-zero metrics");
  logger_.Infof("Uptime: {}",
                PeriodText(std::chrono::steady_clock::now() - monitoring::StartTime()));
  logger_.Infof("Stopping metrics logging.");
}

platform::Result<std::unique_ptr<Reporter>> MakeReporter(const cfg::Config& section) {
  Settings settings;
  // A nil section leaves the defaults in place; an unpacking error is returned before any task
  // starts.
  if (!section.IsNil()) SKARVEL_RETURN_IF_ERROR(section.Unpack(&settings));
  return Reporter::Start(settings);
}

}  // namespace torva::monitoring::report::log
