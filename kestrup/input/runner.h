// Runner: one configured input, driven by periodic scans; RunnerFactory creates runners.
#pragma once

#include <chrono>
#include <latch>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "kestrup/input/input.h"
#include "kestrup/registrar/registrar.h"

namespace kestrup::input {

// Settings every input shares.
struct InputConfig {
  std::string type = "log";
  std::chrono::nanoseconds scan_frequency = std::chrono::seconds(10);
  std::string input_type;  // deprecated spelling of type
  bool enabled = true;

  static void Describe(torva::cfg::Record<InputConfig>& r) {
    r.Field("type", &InputConfig::type);
    r.Field("scan_frequency", &InputConfig::scan_frequency, "min=0,nonzero");
    r.Field("input_type", &InputConfig::input_type);
    r.Field("enabled", &InputConfig::enabled);
  }
};

class Runner {
 public:
  // Reads the common settings, finds the type's factory ("Error creating input. No such input
  // type exist: '<type>'") and creates the input with a fresh Context.
  static platform::Result<std::unique_ptr<Runner>> New(
      const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
      std::stop_token torva_done, std::vector<input::file::State> states,
      std::shared_ptr<torva::publisher::DynamicFields> dynamic_fields,
      const TypeRegistry& types = TypeRegistry::Global());
  ~Runner();

  // Starts the scanning task. In run-once mode returns after the first pass.
  void Start();
  // Stops the task (and with it the input) and waits for it. Idempotent. Run once, the input is
  // left to finish its pass unless the agent was asked to stop (the `torva_done` of New).
  void Stop();
  // Waits until the task has ended by itself (run-once mode) or through Stop; returns at once
  // for a runner that was never started.
  void WaitFinished();

  // Run-once mode: one pass, then the input's Wait instead of Stop.
  bool once = false;
  // "input [type=<type>]".
  std::string String() const;
  const InputConfig& config() const { return config_; }

 private:
  Runner() = default;
  void Run(std::stop_token done);

  InputConfig config_;
  std::unique_ptr<Input> input_;
  std::stop_source done_;
  std::stop_token torva_done_;
  std::shared_ptr<std::latch> finished_;
  std::jthread worker_;
  bool started_ = false;
  bool stopped_ = false;
};

// Creates runners for one pipeline with the registrar's current states.
class RunnerFactory {
 public:
  RunnerFactory(channel::Factory outlet, registrar::Registrar* registrar, std::stop_token done,
                const TypeRegistry& types = TypeRegistry::Global());

  platform::Result<std::unique_ptr<Runner>> Create(
      std::shared_ptr<torva::publisher::PipelineConnector> pipeline,
      const torva::cfg::Config& settings,
      std::shared_ptr<torva::publisher::DynamicFields> dynamic_fields = nullptr) const;
  // Create against a pipeline that discards everything; only the error is kept.
  platform::Status CheckConfig(const torva::cfg::Config& settings) const;

 private:
  channel::Factory outlet_;
  registrar::Registrar* registrar_;
  std::stop_token done_;
  const TypeRegistry& types_;
};

}  // namespace kestrup::input
