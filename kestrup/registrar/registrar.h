// Registrar: the one owner of the registry on disk.
//
// It receives lists of states only after the output acknowledged the events that carried them,
// merges them into its own collection, drops expired states and rewrites data.json atomically,
// after every list or at most once per flush interval. At start it prepares (or migrates) the
// registry directory and loads the stored states, from which the inputs resume.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrup/config/config.h"
#include "kestrup/input/file/states.h"
#include "kestrup/registrar/states_channel.h"
#include "platform/fs.h"
#include "platform/status.h"

namespace kestrup::registrar {

// Told, after each flush, how many state updates the flush covered (whether or not the write
// succeeded).
class SuccessLogger {
 public:
  virtual ~SuccessLogger() = default;
  virtual bool Published(int count) = 0;
};

class Registrar {
 public:
  // Prepares the registry directory under the resolved `config.path`, then makes sure data.json
  // exists (writing an empty registry when it does not). `out` may be null. The registry is read
  // and written through `fs` (tests inject disk faults there).
  static platform::Result<std::unique_ptr<Registrar>> New(
      const config::Registry& config, std::shared_ptr<SuccessLogger> out,
      platform::FileSystem& fs = platform::FileSystem::Default());
  ~Registrar();

  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;

  // Loads the stored states ("Error loading state: ..." on failure) and starts the worker.
  platform::Status Start();
  // Ends the worker after a last write of the registry, and waits for it. Idempotent.
  void Stop();

  // A copy of the registrar's states.
  std::vector<input::file::State> GetStates() const { return states_.GetStates(); }
  // Where acknowledged state lists are sent.
  StatesChannel& Channel() { return channel_; }

  const std::string& RegistryFile() const { return registry_file_; }

 private:
  Registrar(std::string registry_file, uint32_t perm, std::chrono::nanoseconds flush,
            std::shared_ptr<SuccessLogger> out, platform::FileSystem& fs);

  platform::Status Init();
  platform::Status LoadStates();
  void Run(std::stop_token stop);
  void OnEvents(const StatesChannel::List& states);
  // Writes the registry; false when the write failed (it is retried after kRetryAfterFailure).
  bool FlushRegistry();
  platform::Status WriteRegistry();
  // Writes the registry's states to the temporary file; `count` is for the log only.
  platform::Result<std::string> WriteTmpFile(int count);
  void GCStates();

  // A failed write is tried again after this long even when no further states arrive.
  static constexpr std::chrono::seconds kRetryAfterFailure{1};

  platform::FileSystem& fs_;
  StatesChannel channel_;
  std::shared_ptr<SuccessLogger> out_;
  const std::string registry_file_;
  const uint32_t file_mode_;
  const std::chrono::nanoseconds flush_timeout_;
  input::file::States states_;
  bool gc_required_ = false;
  bool gc_enabled_ = false;
  int buffered_state_updates_ = 0;
  std::string text_;  // the registry text of the last write; reused by the next
  std::jthread worker_;
};

// Normalises loaded states: empty metas become absent and states with one identity key are merged
// into the first of them. Without duplicates the order is kept.
std::vector<input::file::State> FixStates(std::vector<input::file::State> states);

}  // namespace kestrup::registrar
