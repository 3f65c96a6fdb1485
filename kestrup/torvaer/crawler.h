// Crawler: starts the configured inputs and the reloaders of input and module files, and stops
// them all in parallel.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "kestrup/input/runner.h"
#include "libtorva/cfgfile/reload.h"

namespace kestrup::torvaer {

class Crawler {
 public:
  // `input_reload` and `module_reload` create the runners of the reloaders.
  Crawler(const input::RunnerFactory* factory,
          std::shared_ptr<const torva::cfgfile::RunnerFactory> input_reload,
          std::shared_ptr<const torva::cfgfile::RunnerFactory> module_reload,
          std::vector<torva::cfg::Config> inputs, bool once)
      : factory_(factory),
        input_reload_(std::move(input_reload)),
        module_reload_(std::move(module_reload)),
        input_configs_(std::move(inputs)),
        once_(once) {}
  // Ends reloaders that Stop did not end.
  ~Crawler();

  // Starts every enabled input in order; the first failure ends Start with
  // "starting input failed: ...". Inputs are identified by the content hash of their settings;
  // two identical ones fail with "input with same ID already exists: <id>". Then, for each of
  // `config_inputs` and `config_modules` that is enabled, creates its reloader, checks it
  // ("creating input reloader failed: ...", "creating module reloader failed: ...") and runs it
  // on a task of its own.
  platform::Status Start(std::shared_ptr<torva::publisher::PipelineConnector> pipeline,
                         const torva::cfg::Config& config_inputs = {},
                         const torva::cfg::Config& config_modules = {});
  // Stops every running input and reloader in parallel and waits for them.
  void Stop();
  // Waits until every input has ended its work by itself (run-once mode).
  void WaitForCompletion();

 private:
  platform::Status StartInput(std::shared_ptr<torva::publisher::PipelineConnector> pipeline,
                              const torva::cfg::Config& settings);

  platform::Status StartReloader(std::shared_ptr<torva::publisher::PipelineConnector> pipeline,
                                 const torva::cfg::Config& section,
                                 std::shared_ptr<const torva::cfgfile::RunnerFactory> factory);

  struct RunningReloader {
    std::unique_ptr<torva::cfgfile::Reloader> reloader;
    std::jthread task;
  };

  const input::RunnerFactory* factory_;
  std::shared_ptr<const torva::cfgfile::RunnerFactory> input_reload_;
  std::shared_ptr<const torva::cfgfile::RunnerFactory> module_reload_;
  std::vector<torva::cfg::Config> input_configs_;
  bool once_;
  std::map<uint64_t, std::unique_ptr<input::Runner>> inputs_;
  std::vector<RunningReloader> reloaders_;
};

}  // namespace kestrup::torvaer
