// The "stdin" input: the process's standard input read by one harvester with the reader chain of
// the log input, so that lines piped into the agent become events. It must be the only enabled
// input (the collector refuses it beside any other). Its events carry an empty file state, which
// the acknowledgement handler counts as stateless: standard input has no registry entry.
#pragma once

#include <memory>
#include <mutex>

#include "kestrup/channel/outleter.h"
#include "kestrup/harvester/log/harvester.h"
#include "kestrup/harvester/registry.h"
#include "kestrup/input/input.h"
#include "libtorva/cfg/config.h"
#include "platform/status.h"

namespace kestrup::input::stdinput {

class Input final : public input::Input {
 public:
  // Connects the outleter and creates the harvester (its settings are those of the log input's
  // harvester, without `paths`). Fails with "Error initializing stdin harvester: <cause>".
  static platform::Result<std::unique_ptr<Input>> New(const torva::cfg::Config& settings,
                                                      std::shared_ptr<channel::Connector> connector,
                                                      const Context& context);
  // Stops as Stop does.
  ~Input() override;

  // Only the first call acts: sets the harvester up and starts it. Failures are logged.
  void Run() override;
  // Closes the outleter and stops the harvester, which ends a read waiting for input.
  void Stop() override;
  // Run-once mode: waits until the harvester has read standard input to its end, then stops.
  // (Returning earlier would close the outleter under the harvester and lose the unread lines.)
  void Wait() override;

 private:
  Input() = default;

  std::shared_ptr<channel::Outleter> outlet_;
  std::shared_ptr<harvester::log::Harvester> harvester_;
  harvester::Registry harvesters_;
  std::mutex mu_;
  bool started_ = false;  // guarded by mu_
  std::once_flag stop_once_;
};

// The factory registered under "stdin".
platform::Result<std::unique_ptr<input::Input>> NewInput(
    const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
    const Context& context);

// Registers the factory under "stdin".
platform::Status Register(input::TypeRegistry& types);

}  // namespace kestrup::input::stdinput
