// OutputController: moves batches from the queue to the output's clients and carries their outcome
// back.
//
// One event consumer thread takes batches of the group's batch size from the queue and offers them
// on the work queue; one worker thread per client takes batches from it and publishes them. A
// network client is connected on its worker's first batch, which goes back unattempted, and after
// every failed publish. Failed batches return to the work queue through the retryer (see
// work_queue.h) with one attempt less to live.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "libtorva/logp/logger.h"
#include "libtorva/outputs/registry.h"
#include "libtorva/publisher/pipeline/observer.h"
#include "libtorva/publisher/pipeline/work_queue.h"
#include "libtorva/publisher/queue/queue.h"
#include "libtorva/torva/info.h"

namespace torva::publisher::pipeline {

class OutputController {
 public:
  // Starts the event consumer on `queue`, which must outlive the controller's Close.
  OutputController(const torva::Info& info, logp::Logger log, std::shared_ptr<Observer> observer,
                   publisher::queue::Queue* queue);
  ~OutputController();  // Close

  // Installs a group: its workers start at once; the workers of an earlier group are closed.
  void Set(outputs::Group group);

  // Stops the consumer and the workers and closes every client. Batches in the workers' hands are
  // not waited for; their events stay unacknowledged. Idempotent.
  void Close();

  WorkQueue& work_queue() { return *work_queue_; }

 private:
  struct Worker {
    std::shared_ptr<outputs::Client> client;
    std::jthread thread;
  };

  void RunConsumer(std::stop_token stop);
  void RunNetworkWorker(std::stop_token stop, outputs::NetworkClient* client);
  void RunWorker(std::stop_token stop, outputs::Client* client);
  std::vector<Worker> StartWorkers(const outputs::Group& group);
  static void CloseWorkers(std::vector<Worker>& workers);

  const torva::Info info_;
  const logp::Logger log_;
  const logp::Logger worker_log_{"publisher_pipeline_output"};
  const std::shared_ptr<Observer> observer_;
  publisher::queue::Queue* const queue_;
  std::shared_ptr<WorkQueue> work_queue_;
  std::unique_ptr<publisher::queue::Consumer> consumer_;

  std::mutex mu_;  // Set and Close
  std::vector<Worker> workers_;
  bool closed_ = false;
  std::jthread consumer_thread_;
};

}  // namespace torva::publisher::pipeline
