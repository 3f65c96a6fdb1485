/*
 * Keeps a set of runners matching a wanted list by comparing content hashes. Reload sorts subtrees
 * into those to stop and those to start, drops the old ones onto detached threads and then creates
 * the new ones, so an old runner may still be stopping while its replacement starts. mu_ guards
 * the running set, held exclusively by Reload and Stop and shared by the lookups; a separate mutex
 * guards the count of background stops, for which Stop waits.
 */
#include "libtorva/cfgfile/list.h"

#include <fmt/format.h>

#include <thread>

#include "libtorva/cfgfile/reload_hash.h"

namespace torva::cfgfile {

platform::Status CombineErrors(const std::vector<platform::Status>& errors) {
  std::vector<const platform::Status*> failed;
  for (const auto& e : errors) {
    if (!e.ok()) failed.push_back(&e);
  }
  if (failed.empty()) return platform::Status::OK();
  std::string text = failed.size() == 1 ? "1 error: " : fmt::format("{} errors: ", failed.size());
  for (size_t i = 0; i < failed.size(); ++i) {
    if (i > 0) text += "; ";
    text += failed[i]->message();
  }
  // A single failure keeps its own code; several are reported as kError, since their codes may
  // differ.
  return platform::Status(failed.size() == 1 ? failed[0]->code() : platform::Code::kError,
                          std::move(text));
}

RunnerList::RunnerList(std::string name, std::shared_ptr<const RunnerFactory> factory,
                       std::shared_ptr<publisher::PipelineConnector> pipeline)
    : name_(std::move(name)),
      log_(name_),
      factory_(std::move(factory)),
      pipeline_(std::move(pipeline)) {}

RunnerList::~RunnerList() { Stop(); }

platform::Status RunnerList::Reload(const std::vector<ConfigWithMeta>& configs) {
  std::unique_lock lock(mu_);
  std::vector<platform::Status> errors;
  // Starts as a copy of everything running; each hash still wanted is taken out below, and what
  // remains gets stopped.
  std::map<uint64_t, std::shared_ptr<Runner>> stop_list = runners_;
  log_.Debugf("Starting reload procedure, current runners: {}", stop_list.size());

  std::map<uint64_t, const ConfigWithMeta*> start_list;
  for (const ConfigWithMeta& c : configs) {
    // A subtree switched off with `enabled: false` is not wanted: never started, and stopped if
    // it ran before.
    if (!c.config.IsNil() && !c.config.Enabled()) continue;
    auto hash = HashConfig(c.config);
    if (!hash.ok()) {
      log_.Errorf("Unable to hash given config: {}", hash.status().message());
      errors.push_back(hash.status().Wrap("Unable to hash given config"));
      continue;
    }
    if (runners_.contains(*hash)) {
      // If a subtree is listed twice, the second erase finds nothing and does no harm.
      stop_list.erase(*hash);
      continue;
    }
    // Two new subtrees with equal content share one entry, and the later one's meta is used. The
    // pointer stays valid because configs outlives this call.
    start_list[*hash] = &c;
  }
  log_.Debugf("Start list: {}, Stop list: {}", start_list.size(), stop_list.size());

  for (auto& [hash, runner] : stop_list) {
    log_.Debugf("Stopping runner: {}", runner->String());
    runners_.erase(hash);
    StopInBackground(std::move(runner));
  }

  for (const auto& [hash, c] : start_list) {
    // The runner gets a tree of its own, which later changes to the caller's tree cannot reach.
    auto runner = factory_->Create(pipeline_, c->config.Clone(), c->meta);
    if (!runner.ok()) {
      log_.Errorf("Error creating runner from config: {}", runner.status().message());
      errors.push_back(runner.status().Wrap("Error creating runner from config"));
      // The hash is not put in runners_, so the next Reload that wants this subtree tries again.
      continue;
    }
    std::shared_ptr<Runner> r = std::move(*runner);
    log_.Debugf("Starting runner: {}", r->String());
    runners_.emplace(hash, r);
    r->Start();
  }
  return CombineErrors(errors);
}

void RunnerList::StopInBackground(std::shared_ptr<Runner> runner) {
  // The thread holds its own reference to the shared state, so that state lasts until the thread
  // is done with it.
  std::shared_ptr<PendingStops> pending = pending_;
  {
    std::lock_guard lock(pending->mu);
    // Counted before the thread exists; otherwise WaitPendingStops could see zero while a stop was
    // about to begin.
    ++pending->count;
  }
  std::thread([pending, runner = std::move(runner)]() mutable {
    runner->Stop();
    // Gives up this reference before the count drops, so that a waiter does not return while the
    // runner is still being destroyed here.
    runner.reset();
    std::lock_guard lock(pending->mu);
    if (--pending->count == 0) pending->cv.notify_all();
  }).detach();
}

void RunnerList::WaitPendingStops() {
  std::unique_lock lock(pending_->mu);
  pending_->cv.wait(lock, [&] { return pending_->count == 0; });
}

void RunnerList::Stop() {
  // Held until all stops have returned, so a runner's Stop must not call back into this list: even
  // Has would wait for the lock forever.
  std::unique_lock lock(mu_);
  if (!runners_.empty()) {
    log_.Infof("Stopping {} runners ...", runners_.size());
    std::vector<std::jthread> stoppers;
    for (auto& [hash, runner] : runners_) {
      stoppers.emplace_back([this, r = std::move(runner)] {
        log_.Debugf("Stopping runner: {}", r->String());
        r->Stop();
        log_.Debugf("Stopped runner: {}", r->String());
      });
    }
    // The pointers were moved into the threads, so the map holds nulls that must go before the
    // lock is released.
    runners_.clear();
  }  // the stoppers join here
  // A runner that an earlier Reload began to stop is not done before its stop has returned.
  WaitPendingStops();
}

bool RunnerList::Has(uint64_t hash) const {
  std::shared_lock lock(mu_);
  return runners_.contains(hash);
}

std::vector<uint64_t> RunnerList::Hashes() const {
  std::shared_lock lock(mu_);
  std::vector<uint64_t> out;
  for (const auto& [hash, r] : runners_) out.push_back(hash);
  return out;
}

}  // namespace torva::cfgfile
