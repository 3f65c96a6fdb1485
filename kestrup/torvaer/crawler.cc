/*
 * Starts the configured inputs and the reloaders, and later stops them side by side. Start takes
 * the fixed inputs in order, then gives each enabled reloader a thread of its own. A failure
 * returns at once and leaves running whatever had started, so the caller has to call Stop after a
 * failed Start too.
 */
#include "kestrup/torvaer/crawler.h"

#include <fmt/format.h>

#include <thread>

#include "libtorva/cfgfile/reload_hash.h"
#include "libtorva/logp/logger.h"

namespace kestrup::torvaer {
namespace {

const torva::logp::Logger& Log() {
  static const torva::logp::Logger log("crawler");
  return log;
}

}  // namespace

platform::Status Crawler::Start(std::shared_ptr<torva::publisher::PipelineConnector> pipeline,
                                const torva::cfg::Config& config_inputs,
                                const torva::cfg::Config& config_modules) {
  Log().Infof("Loading Inputs: {}", input_configs_.size());
  for (const torva::cfg::Config& settings : input_configs_) {
    platform::Status st = StartInput(pipeline, settings);
    if (!st.ok()) return st.Wrap("starting input failed");
  }
  if (config_inputs.Enabled()) {
    platform::Status st = StartReloader(pipeline, config_inputs, input_reload_);
    if (!st.ok()) return st.Wrap("creating input reloader failed");
  }
  if (config_modules.Enabled()) {
    platform::Status st = StartReloader(pipeline, config_modules, module_reload_);
    if (!st.ok()) return st.Wrap("creating module reloader failed");
  }
  Log().Infof("Loading and starting Inputs completed. Enabled inputs: {}", inputs_.size());
  return platform::Status::OK();
}

platform::Status Crawler::StartInput(std::shared_ptr<torva::publisher::PipelineConnector> pipeline,
                                     const torva::cfg::Config& settings) {
  // Checked before hashing, so a disabled copy of a running input does not count as a duplicate.
  if (!settings.Enabled()) return platform::Status::OK();
  auto tree = settings.ToValue();
  if (!tree.ok()) {
    return platform::Status::Invalid(
        fmt::format("can not compute id from configuration: {}", tree.status().message()));
  }
  uint64_t id = torva::cfgfile::HashValue(*tree);
  if (inputs_.contains(id)) {
    return platform::Status::Exists(fmt::format("input with same ID already exists: {}", id));
  }
  auto runner = factory_->Create(std::move(pipeline), settings);
  if (!runner.ok()) return runner.status().Wrap("Error while initializing input");
  (*runner)->once = once_;
  // The raw pointer is taken before ownership moves into the map; the runner itself stays where it
  // is on the heap.
  input::Runner* r = runner->get();
  inputs_.emplace(id, std::move(*runner));
  Log().Infof("Starting input (ID: {})", id);
  r->Start();
  return platform::Status::OK();
}

platform::Status Crawler::StartReloader(
    std::shared_ptr<torva::publisher::PipelineConnector> pipeline,
    const torva::cfg::Config& section,
    std::shared_ptr<const torva::cfgfile::RunnerFactory> factory) {
  auto reloader = std::make_unique<torva::cfgfile::Reloader>(std::move(pipeline), section);
  // Runs on the caller's thread, so that a bad section becomes an error of Start instead of
  // failing later on the reloader's thread.
  SKARVEL_RETURN_IF_ERROR(reloader->Check(*factory));
  // Stays valid when reloaders_ grows, since growing moves the unique_ptr and not the Reloader it
  // owns.
  torva::cfgfile::Reloader* r = reloader.get();
  reloaders_.push_back(
      {std::move(reloader), std::jthread([r, factory = std::move(factory)] { r->Run(factory); })});
  return platform::Status::OK();
}

void Crawler::Stop() {
  Log().Infof("Stopping Crawler");
  Log().Infof("Stopping {} inputs", inputs_.size());
  {
    // Leaving this block joins every stopper, so the whole stop takes about as long as the slowest
    // one. The references to elements of reloaders_ hold because the vector is cleared only
    // afterwards.
    std::vector<std::jthread> stoppers;
    for (auto& [id, runner] : inputs_) {
      stoppers.emplace_back([id = id, r = runner.get()] {
        Log().Infof("Stopping input: {}", id);
        r->Stop();
      });
    }
    for (RunningReloader& rr : reloaders_) {
      stoppers.emplace_back([&rr] {
        rr.reloader->Stop();
        if (rr.task.joinable()) rr.task.join();  // Stop may come before Run has begun
      });
    }
  }
  reloaders_.clear();
  Log().Infof("Crawler stopped");
}

Crawler::~Crawler() {
  // Run gets no stop token, so without this the join in each jthread's destructor would wait for a
  // Run that nobody had told to end.
  for (RunningReloader& rr : reloaders_) rr.reloader->Stop();
}

void Crawler::WaitForCompletion() {
  for (auto& [id, runner] : inputs_) runner->WaitFinished();
}

}  // namespace kestrup::torvaer
