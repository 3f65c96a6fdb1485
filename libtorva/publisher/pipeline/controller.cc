/*
 * Runs the threads between the queue and the output's clients. The consumer thread fetches a queue
 * batch, wraps it with the group's time to live and offers it on the work queue; each client's
 * worker takes batches from there and publishes them. The two sides meet only at the work queue,
 * through which unfinished batches also come back. Set swaps the group of clients and Close shuts
 * everything down, serialised by one mutex that the threads themselves do not take.
 */
#include "libtorva/publisher/pipeline/controller.h"

namespace torva::publisher::pipeline {

OutputController::OutputController(const torva::Info& info, logp::Logger log,
                                   std::shared_ptr<Observer> observer,
                                   publisher::queue::Queue* queue)
    : info_(info),
      log_(std::move(log)),
      observer_(std::move(observer)),
      queue_(queue),
      work_queue_(std::make_shared<WorkQueue>(observer_, log_)),
      consumer_(queue_->Consumer()) {
  consumer_thread_ = std::jthread([this](std::stop_token stop) { RunConsumer(stop); });
}

OutputController::~OutputController() { Close(); }

void OutputController::RunConsumer(std::stop_token stop) {
  log_.Debugf("start pipeline event consumer");
  std::unique_ptr<Batch> in_hand;
  while (!stop.stop_requested()) {
    int batch_size = 0, ttl = 0;
    if (!work_queue_->WaitForTurn(stop, &batch_size, &ttl)) break;
    // A batch that Offer leaves in in_hand is offered again on the next pass; another is fetched
    // only once it is gone.
    if (in_hand == nullptr) {
      auto got = consumer_->Get(batch_size);
      if (!got.ok()) break;  // the queue consumer was closed
      in_hand = std::make_unique<Batch>(std::move(*got), work_queue_, ttl);
    }
    work_queue_->Offer(in_hand, stop);
  }
  log_.Debugf("stop pipeline event consumer");
}

void OutputController::RunNetworkWorker(std::stop_token stop, outputs::NetworkClient* client) {
  bool connected = false;
  int attempts = 0;
  while (true) {
    std::unique_ptr<Batch> batch = work_queue_->Take(stop);
    if (batch == nullptr) return;
    if (!connected) {
      // The batch goes back before Connect, which may block, so that another worker can take it
      // meanwhile, and as cancelled it costs no attempt.
      batch.release()->Cancelled();
      if (attempts == 0) {
        worker_log_.Infof("Connecting to {}", client->String());
      } else {
        worker_log_.Infof("Attempting to reconnect to {} with {} reconnect attempt(s)",
                          client->String(), attempts);
      }
      platform::Status st = client->Connect();
      if (!st.ok()) {
        worker_log_.Errorf("Failed to connect to {}: {}", client->String(), st.message());
        ++attempts;
      } else {
        worker_log_.Infof("Connection to {} established", client->String());
        attempts = 0;
        connected = true;
      }
      continue;
    }
    // The size is read before release, since the batch is then the client's to finish and may be
    // gone.
    observer_->OutBatchSend(static_cast<int>(batch->Events().size()));
    platform::Status st = client->Publish(batch.release());
    if (!st.ok()) {
      worker_log_.Errorf("failed to publish events: {}", st.message());
      connected = false;
    }
  }
}

void OutputController::RunWorker(std::stop_token stop, outputs::Client* client) {
  while (true) {
    std::unique_ptr<Batch> batch = work_queue_->Take(stop);
    if (batch == nullptr) return;
    observer_->OutBatchSend(static_cast<int>(batch->Events().size()));
    if (!client->Publish(batch.release()).ok()) return;
  }
}

std::vector<OutputController::Worker> OutputController::StartWorkers(const outputs::Group& group) {
  std::vector<Worker> workers;
  for (const std::shared_ptr<outputs::Client>& client : group.clients) {
    Worker w{client, {}};
    if (auto* net = dynamic_cast<outputs::NetworkClient*>(client.get())) {
      w.thread = std::jthread([this, net](std::stop_token s) { RunNetworkWorker(s, net); });
    } else {
      outputs::Client* plain = client.get();
      w.thread = std::jthread([this, plain](std::stop_token s) { RunWorker(s, plain); });
    }
    workers.push_back(std::move(w));
  }
  return workers;
}

void OutputController::CloseWorkers(std::vector<Worker>& workers) {
  // Every worker is told to stop before the first join, so the shutdowns overlap instead of adding
  // up.
  for (Worker& w : workers) w.thread.request_stop();
  // Closing the client ends a publish in progress, so that the join below does not wait for it.
  for (Worker& w : workers) (void)w.client->Close();
  for (Worker& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
  workers.clear();
}

void OutputController::Set(outputs::Group group) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  work_queue_->SetPause(true);
  std::vector<Worker> old = std::move(workers_);
  for (size_t i = 0; i < old.size(); ++i) work_queue_->OutputRemoved();
  for (size_t i = 0; i < group.clients.size(); ++i) work_queue_->OutputAdded();
  workers_ = StartWorkers(group);
  // retry counts repeats after the first attempt, hence the + 1: retry 10 gives a time to live of
  // 11 attempts, retry 0 a single one.
  work_queue_->SetGroup(group.batch_size, group.retry + 1);
  CloseWorkers(old);
  work_queue_->SetPause(false);
  observer_->UpdateOutputGroup();
}

void OutputController::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  work_queue_->SetPause(true);
  (void)consumer_->Close();
  // The consumer closed above makes a waiting Get fail, which lets this join finish; only then is
  // the work queue closed, so the consumer thread never offers to a closed one.
  consumer_thread_.request_stop();
  if (consumer_thread_.joinable()) consumer_thread_.join();
  work_queue_->Close();
  CloseWorkers(workers_);
}

}  // namespace torva::publisher::pipeline
