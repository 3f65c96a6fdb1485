// RunnerList: keeps a set of running runners in step with a wanted list of configuration subtrees.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "libtorva/cfgfile/reload_runner.h"
#include "libtorva/logp/logger.h"

namespace torva::cfgfile {

// Several failures as one: "1 error: <e>" or "<n> errors: <e1>; <e2>...". OK for none.
platform::Status CombineErrors(const std::vector<platform::Status>& errors);

// Each running runner is identified by the content hash of its subtree (HashConfig), so a list
// never holds two runners for one content. Thread-safe: Reload and Stop exclude each other.
class RunnerList : public ReloadableList {
 public:
  // `factory` must outlive the list. `name` names the list's logger.
  RunnerList(std::string name, std::shared_ptr<const RunnerFactory> factory,
             std::shared_ptr<publisher::PipelineConnector> pipeline);
  // Stops every runner, like Stop.
  ~RunnerList() override;

  // Makes the running set match `configs`: runners whose subtree is no longer wanted are removed
  // and stopped on background tasks (not awaited here), runners for new subtrees are created and
  // started, unchanged ones are left alone. A subtree with `enabled: false` counts as not wanted.
  // Subtrees that cannot be hashed or whose runner cannot
  // be created are skipped and reported together in the returned error; the rest still apply.
  platform::Status Reload(const std::vector<ConfigWithMeta>& configs) override;

  // Stops every runner in parallel and returns when all of them, and every stop that an earlier
  // Reload began, have ended.
  void Stop();

  // Whether a runner for the subtree with this hash is running.
  bool Has(uint64_t hash) const;
  // The hashes of the running runners, ascending.
  std::vector<uint64_t> Hashes() const;

 private:
  // Stops in flight on background tasks; shared with those tasks so that they never outlive it.
  struct PendingStops {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
  };
  void StopInBackground(std::shared_ptr<Runner> runner);
  void WaitPendingStops();

  const std::string name_;
  const logp::Logger log_;
  const std::shared_ptr<const RunnerFactory> factory_;
  const std::shared_ptr<publisher::PipelineConnector> pipeline_;
  mutable std::shared_mutex mu_;
  std::map<uint64_t, std::shared_ptr<Runner>> runners_;
  std::shared_ptr<PendingStops> pending_ = std::make_shared<PendingStops>();
};

}  // namespace torva::cfgfile
