// Crawler: starts the configured inputs and stops them all in parallel.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "kestrup/input/runner.h"

namespace kestrup::torvaer {

class Crawler {
 public:
  Crawler(const input::RunnerFactory* factory, std::vector<torva::cfg::Config> inputs, bool once)
      : factory_(factory), input_configs_(std::move(inputs)), once_(once) {}

  // Starts every enabled input in order; the first failure ends Start with
  // "starting input failed: ...". Inputs are identified by the structural hash of their settings;
  // two identical ones fail with "input with same ID already exists: <id>".
  platform::Status Start(std::shared_ptr<torva::publisher::PipelineConnector> pipeline);
  // Stops every running input in parallel and waits for them.
  void Stop();
  // Waits until every input has ended its work by itself (run-once mode).
  void WaitForCompletion();

 private:
  platform::Status StartInput(std::shared_ptr<torva::publisher::PipelineConnector> pipeline,
                              const torva::cfg::Config& settings);

  const input::RunnerFactory* factory_;
  std::vector<torva::cfg::Config> input_configs_;
  bool once_;
  std::map<uint64_t, std::unique_ptr<input::Runner>> inputs_;
};

// A 64-bit structural hash of a generic value: equal trees hash equal whatever order their map
// entries were built in.
uint64_t HashValue(const torva::cfg::Value& v);

}  // namespace kestrup::torvaer
