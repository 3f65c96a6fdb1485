// Harvester: reads one file from a state's offset, follows it as it grows and turns every line (or
// joined message) into an event that carries the file's state just behind that line.
//
// The input's state collection is `kestrup::input::file::States` (kestrup/input/file/states.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "kestrup/channel/outleter.h"
#include "kestrup/harvester/log/config.h"
#include "kestrup/harvester/registry.h"
#include "kestrup/input/file/state.h"
#include "kestrup/input/file/states.h"
#include "libtorva/cfg/config.h"
#include "libtorva/torva/info.h"
#include "platform/status.h"

namespace kestrup::harvester::log {

using OutletFactory = std::function<std::shared_ptr<channel::Outleter>()>;
// Sends a state-only event for `state`; false once the input's outlet is closed.
using StatePublisher = std::function<bool(const input::file::State&)>;

class Harvester final : public kestrup::harvester::Harvester {
 public:
  // Unpacks the settings (failures are returned, "unknown encoding('<name>')" among them) and,
  // for a positive clean_inactive, makes it the TTL of `state`. Nothing is opened yet.
  static platform::Result<std::shared_ptr<Harvester>> New(
      const torva::cfg::Config& input_subtree, std::shared_ptr<input::file::States> states,
      StatePublisher publish_state, OutletFactory outlet_factory, input::file::State state);
  ~Harvester() override;

  // Opens the file named by the state's Source, checks that it is the regular file the state
  // describes, positions it at the state's offset (or just behind a byte-order mark) and builds
  // the reader chain. Call once, before Run.
  platform::Status Setup();
  // Reads and sends until a close condition, a closed outlet or Stop. Always OK; the final state
  // (Finished, offset of the last sent line) is published on the way out.
  platform::Status Run() override;
  // Ends reading and waits until Run, onTerminate included, has finished. Safe from any thread,
  // any number of times; from onTerminate itself it only asks for the end.
  void Stop() override;
  // Harvesters without multi-line joining run in steps on the shared pool: while the file has
  // nothing new they hold no thread (see kestrup/harvester/step_pool.h).
  bool RunsShared() const override;
  void RunShared(std::shared_ptr<kestrup::harvester::Harvester> self,
                 std::function<void(platform::Status)> finished) override;
  torva::UUID ID() const override;
  // Publishes a copy of the current state and stores it in the input's state collection.
  void SendStateUpdate();
  // The state as last sent (thread-safe).
  input::file::State GetState() const;
  // Runs at the end of Run, after the final state update and before Stop returns. Set before
  // Run.
  void SetOnTerminate(std::function<void()> f);

 private:
  Harvester(Config config, std::shared_ptr<input::file::States> states,
            StatePublisher publish_state, OutletFactory outlet_factory, input::file::State state);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrup::harvester::log
