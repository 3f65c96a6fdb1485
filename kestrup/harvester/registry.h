// The harvesters of one input: started each in a task of its own, stopped together.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "kestrup/channel/outleter.h"
#include "libtorva/torva/info.h"
#include "platform/status.h"

namespace kestrup::harvester {

class Harvester {
 public:
  virtual ~Harvester() = default;
  virtual torva::UUID ID() const = 0;
  // Reads until done; an error reports an end by failure.
  virtual platform::Status Run() = 0;
  // Asks Run to return soon. Called from another task.
  virtual void Stop() = 0;

  // A harvester that can give its thread back while its file has nothing new says so here; the
  // registry then calls RunShared instead of Run in a task of its own.
  virtual bool RunsShared() const { return false; }
  // Does what Run does, in steps on the shared step pool (step_pool.h), and returns at once.
  // `finished` is called exactly once, on a pool thread, with what Run would have returned;
  // `self` is this harvester, kept alive until then.
  virtual void RunShared(std::shared_ptr<Harvester> self,
                         std::function<void(platform::Status)> finished) {
    (void)self;
    finished(Run());
  }
};

class Registry {
 public:
  Registry();
  // Stops every harvester and waits for them.
  ~Registry();

  // Runs the harvester in a new task (or in steps on the shared pool, see RunsShared) until its Run
  // returns ("Error running input: ..." is logged for an error). Fails with "registry already
  // stopped" after Stop.
  platform::Status Start(std::shared_ptr<Harvester> h);
  // Refuses further harvesters, stops all running ones in parallel and waits until they ended.
  void Stop();
  // Waits until every started harvester has ended.
  void WaitForCompletion();
  // Running harvesters.
  int Len() const;

 private:
  struct Shared {
    mutable std::shared_mutex mu;
    std::map<torva::UUID, std::shared_ptr<Harvester>> harvesters;
    bool stopped = false;
    std::mutex wg_mu;
    std::condition_variable wg_cv;
    int running = 0;
  };
  std::shared_ptr<Shared> s_;
};

// Sends a harvester's events through its outleter.
class Forwarder {
 public:
  // `bursts`: the sender calls Flush after every burst of events, so the outleter may hold back
  // waking whatever forwards them until several have gathered.
  explicit Forwarder(std::shared_ptr<channel::Outleter> outlet, bool bursts = false)
      : outlet_(std::move(outlet)), bursts_(bursts) {}
  // "input outlet closed" once the outleter refuses events.
  platform::Status Send(torva::Event event);
  void Flush() { outlet_->Flush(); }

 private:
  std::shared_ptr<channel::Outleter> outlet_;
  const bool bursts_;
};

}  // namespace kestrup::harvester
