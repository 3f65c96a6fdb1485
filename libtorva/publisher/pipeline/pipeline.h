// Pipeline: carries events from the producers' clients through the queue to the one configured
// output, and reports back which events were delivered.
//
// The path of one event: Client::Publish -> the client's processing chain -> its acknowledgement
// tracker -> the queue producer -> the output controller -> the output client -> the batch's
// acknowledgement -> the queue's acknowledgement thread -> the client's tracker and the
// pipeline-wide handler.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "libtorva/cfg/config.h"
#include "libtorva/logp/logger.h"
#include "libtorva/monitoring/registry.h"
#include "libtorva/outputs/registry.h"
#include "libtorva/publisher/client.h"
#include "libtorva/publisher/pipeline/acker_pipeline.h"
#include "libtorva/publisher/pipeline/controller.h"
#include "libtorva/publisher/pipeline/observer.h"
#include "libtorva/publisher/pipeline/supporter.h"
#include "libtorva/publisher/queue/queue.h"
#include "libtorva/publisher/queue/registry.h"
#include "libtorva/torva/info.h"

namespace torva::publisher::pipeline {

// The process-wide dry-run switch (flag -N, "Disable actual publishing for testing"): pipelines
// loaded while it is set get no output, and every client's chain drops all events.
void SetPublishDisabled(bool disabled);
bool PublishDisabled();

struct Monitors {
  std::shared_ptr<monitoring::Registry> metrics;    // may be null
  std::shared_ptr<monitoring::Registry> telemetry;  // may be null
  std::optional<logp::Logger> logger;
};

enum class WaitCloseMode { kCloseNoWait = 0, kCloseWaitPipeline = 1, kCloseWaitClient = 2 };

// The queue type of a pipeline whose `queue` section names none.
inline constexpr const char* kDefaultQueueType = "mem";

struct Settings {
  std::chrono::nanoseconds wait_close{0};
  publisher::pipeline::WaitCloseMode wait_close_mode =
      publisher::pipeline::WaitCloseMode::kCloseNoWait;
  std::shared_ptr<Supporter> processors;  // null: clients get no processing chain
  // Where the queue type is looked up; null: the process-wide registry.
  const publisher::queue::Registry* queues = nullptr;
};

// Given the output statistics, the output's type name and its group.
using OutputFactory = std::function<platform::Result<std::pair<std::string, outputs::Group>>(
    std::shared_ptr<outputs::Observer> observer)>;

// Builds the output factory of the agent configuration's `output` namespace on `registry`.
OutputFactory OutputFromNamespace(const cfg::ConfigNamespace& output, const torva::Info& info,
                                  outputs::Registry& registry = outputs::GlobalRegistry());

// Builds the output factory of an `output` namespace, for reloads.
using OutputNamespaceFactory = std::function<OutputFactory(const cfg::ConfigNamespace& output)>;

// Clients refer to their pipeline: close them (or let them go) before the pipeline is destroyed.
class Pipeline final : public publisher::Pipeline {
 public:
  // Loads a pipeline from the agent's pipeline section (`queue` is read: one key naming the queue
  // type, "mem" when absent, looked up in the queue registry; "'<type>' is no valid queue type"
  // when it holds none). Never waits on Close.
  static platform::Result<std::unique_ptr<Pipeline>> Load(const torva::Info& info,
                                                          Monitors monitors,
                                                          const cfg::Config& config,
                                                          std::shared_ptr<Supporter> processors,
                                                          OutputFactory make_output);
  static platform::Result<std::unique_ptr<Pipeline>> LoadWithSettings(const torva::Info& info,
                                                                      Monitors monitors,
                                                                      const cfg::Config& config,
                                                                      OutputFactory make_output,
                                                                      Settings settings);

  ~Pipeline() override;  // Close

  platform::Result<std::unique_ptr<publisher::Client>> Connect() override;
  // Fails with "unknown publish mode <n>", "At most one of ACKCount, ACKEvents, ACKLastEvent can
  // be configured" or "ACK handlers with DropIfFull mode not supported", or with the error of the
  // processing chain's creation.
  platform::Result<std::unique_ptr<publisher::Client>> ConnectWith(
      publisher::ClientConfig config) override;
  // Only before the first client connects: "can not set ack handler on already active pipeline".
  platform::Status SetACKHandler(publisher::PipelineACKHandler handler) override;

  // Closes the output controller and the queue. Clients still connected are not closed; their
  // later events are refused. With kCloseWaitPipeline first waits (up to WaitClose) for every
  // published event to be acknowledged.
  platform::Status Close();

  // The output's reload target: reads `config` (the `output` section: one enabled key naming the
  // output type) as a namespace, a nil config giving an empty one; loads the output as Load does,
  // with fresh `output` metrics, and installs its group in place of the current one (an empty
  // namespace, or dry-run mode, installs a group without clients). An unpacking or loading error
  // is returned and the current group stays.
  platform::Status ReloadOutput(const cfg::Config& config,
                                const OutputNamespaceFactory& make_output);

  OutputController& output_controller() { return *controller_; }
  int queue_max_events() const { return max_events_; }

 private:
  class ClientImpl;
  class Eventer;
  class WaitCloser;

  Pipeline(const torva::Info& info, logp::Logger log, std::shared_ptr<Observer> observer,
           Settings settings);

  // Loads the output of `make_output` (none when null or in dry-run mode), with its statistics in
  // the `output` registry of the metrics and its name in that of the telemetry.
  static platform::Result<outputs::Group> LoadOutput(const Monitors& monitors,
                                                     const OutputFactory& make_output);

  const torva::Info info_;
  Monitors monitors_;
  const logp::Logger log_;
  const std::shared_ptr<Observer> observer_;
  const Settings settings_;
  std::shared_ptr<WaitCloser> wait_closer_;  // only in kCloseWaitPipeline with a positive wait
  std::unique_ptr<Eventer> eventer_;
  ACKTracking acks_;
  std::mutex mu_;  // modifyable_ and the ack handler
  bool modifyable_ = true;
  bool has_handler_ = false;
  std::unique_ptr<publisher::queue::Queue> queue_;
  int max_events_ = 0;
  std::unique_ptr<OutputController> controller_;
  std::once_flag close_once_;
};

}  // namespace torva::publisher::pipeline
