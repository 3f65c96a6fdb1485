// The log input: every scan expands its glob patterns, compares the files it finds with its own
// file states, starts one harvester per file that needs reading and keeps the states (and through
// state-only events, the registry) in step with the files on disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kestrup/channel/outleter.h"
#include "kestrup/harvester/registry.h"
#include "kestrup/input/file/state.h"
#include "kestrup/input/file/states.h"
#include "kestrup/input/input.h"
#include "kestrup/input/log/config.h"
#include "libtorva/cfg/config.h"
#include "platform/status.h"

namespace kestrup::input::log {

// The error of a harvester start refused by harvester_limit; the file waits for a later scan.
inline constexpr const char* kHarvesterLimitReached = "harvester limit reached";

// Idle files cost no task: a scan stats them and looks their state up. Only running harvesters
// have tasks (in the harvester registry), plus one watcher task per input.
class Input final : public input::Input {
 public:
  // Connects the outlets, reads and checks the settings (config.h), tries the harvester settings
  // on a harvester that is never started, and claims the stored states that belong to this input
  // (their source matches `paths` and is not excluded, and their meta equals the context's): they
  // become never-expiring (or clean_inactive) and are sent on. Fails with "Can only start an input
  // when all related states are finished: ..." when such a state is still being read.
  static platform::Result<std::unique_ptr<Input>> New(const torva::cfg::Config& settings,
                                                      std::shared_ptr<channel::Connector> connector,
                                                      const Context& context);
  // Stops the input (as Stop) and its watcher task.
  ~Input() override;

  // One scan cycle; never called twice at once.
  void Run() override;
  // Once: stops every harvester and waits for them, then closes the outlets.
  void Stop() override;
  // Waits until every harvester ended by itself, then Stop.
  void Wait() override;

  // Running harvesters started by this input.
  uint32_t NumHarvesters() const { return num_harvesters_->load(std::memory_order_relaxed); }
  // The input's states (shared with its harvesters).
  const input::file::States& States() const { return *states_; }
  const Config& config() const { return config_; }

 private:
  Input() = default;

  void Scan();
  void HandleExistingFile(input::file::State new_state, input::file::State old_state);
  platform::Status HandleIgnoreOlder(const input::file::State& last, input::file::State new_state);
  void CleanRemoved();
  void RemoveState(input::file::State state);
  // Applies clean_inactive as TTL, stores the state and sends it as a state-only event. Fails with
  // "input outlet closed" when the outlet refuses it.
  platform::Status UpdateState(input::file::State state);
  platform::Status StartHarvester(input::file::State state, int64_t offset);
  platform::Status LoadStates(const std::vector<input::file::State>& states);
  bool MatchesFile(const std::string& path) const;
  bool MatchesMeta(const input::file::MetaMap& meta) const;
  bool IsIgnoreOlder(const input::file::State& state) const;
  bool IsCleanInactive(const input::file::State& state) const;

  torva::cfg::Config cfg_;
  Config config_;
  input::file::MetaMap meta_;
  std::shared_ptr<input::file::States> states_ = std::make_shared<input::file::States>();
  harvester::Registry harvesters_;
  std::shared_ptr<channel::Outleter> outlet_;
  std::shared_ptr<channel::Outleter> state_outlet_;
  // One forwarding task for the events of all this input's harvesters.
  std::shared_ptr<channel::SubOutletForwarder> forwarder_;
  std::stop_token done_;
  std::shared_ptr<std::atomic<uint32_t>> num_harvesters_ =
      std::make_shared<std::atomic<uint32_t>>(0);
  // The identity of every file the last scan found, by absolute path: clean_removed checks the
  // states of those files against it instead of asking for their status once more.
  std::unordered_map<std::string, input::file::StateOS> scanned_;
  std::once_flag stop_once_;
  std::jthread watcher_;  // last: stopped and joined first
};

// The factory registered under "log".
platform::Result<std::unique_ptr<input::Input>> NewInput(
    const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
    const Context& context);

}  // namespace kestrup::input::log
