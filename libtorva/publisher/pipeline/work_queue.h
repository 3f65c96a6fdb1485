// The output controller's hand-off: batches with a time-to-live, and the work queue where the event
// consumer and the retryer offer them to the output workers.
//
// The retryer is folded into the work queue: a batch handed back for retry joins the retry list
// under the queue's lock, and workers take retried batches before new ones. While at least three
// batches per worker wait for a retry, the consumer is made to wait, so that new batches do not
// starve retries.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "libtorva/logp/logger.h"
#include "libtorva/outputs/batch.h"
#include "libtorva/publisher/pipeline/observer.h"
#include "libtorva/publisher/queue/queue.h"

namespace torva::publisher::pipeline {

class WorkQueue;

// A queue batch on its way through the output. Owned by whoever holds it: the consumer, the work
// queue, or (between Publish and its ending call) the output; ACK and Drop end it.
class Batch final : public outputs::Batch {
 public:
  // `ttl` <= 0: unlimited.
  Batch(std::unique_ptr<publisher::queue::Batch> batch, std::shared_ptr<WorkQueue> ctx, int ttl);

  std::span<publisher::Event> Events() override { return events_; }
  void ACK() override;
  void Drop() override;
  void Retry() override;
  void RetryEvents(std::vector<publisher::Event> events) override;
  void Cancelled() override;
  void CancelledEvents(std::vector<publisher::Event> events) override;

  // Counts one failed attempt; false once nothing is left to retry. When the time-to-live runs out
  // only guaranteed events stay, and they are retried without limit.
  bool ReduceTTL();
  int ttl() const { return ttl_; }

 private:
  void Replace(std::vector<publisher::Event> events);

  std::unique_ptr<publisher::queue::Batch> batch_;
  std::shared_ptr<WorkQueue> ctx_;
  int ttl_;
  std::vector<publisher::Event> events_;
};

class WorkQueue {
 public:
  WorkQueue(std::shared_ptr<Observer> observer, logp::Logger log);

  // ---- Output workers.
  // The next batch, retried ones first; null once the queue is closed or `stop` is requested.
  std::unique_ptr<Batch> Take(std::stop_token stop);
  // Workers joining and leaving; the consumer's wait depends on their number.
  void OutputAdded();
  void OutputRemoved();

  // ---- The retryer. A retried batch counts a failed attempt; a batch with nothing left is
  // dropped with "Drop batch". A cancelled one loses no time-to-live. After Close batches are
  // discarded unacknowledged.
  void Retry(std::unique_ptr<Batch> batch, bool cancelled);

  // ---- The event consumer.
  // Sets the controller's pause.
  void SetPause(bool pause);
  // Sets the batch parameters of the current group; none before the first.
  void SetGroup(int batch_size, int ttl);
  // Waits until the consumer may take a batch: not paused, not waiting for retries, a group known.
  // False on Close or `stop`.
  bool WaitForTurn(std::stop_token stop, int* batch_size, int* ttl);
  // Hands `batch` to a worker, waiting until one takes it. When the consumer is paused meanwhile,
  // or on Close or `stop`, the batch stays with the caller and the answer is false.
  bool Offer(std::unique_ptr<Batch>& batch, std::stop_token stop);

  // Wakes everyone and discards the batches waiting here.
  void Close();

  Observer* observer() const { return observer_.get(); }
  bool consumer_waiting() const;
  size_t retry_backlog() const;

 private:
  bool Paused() const { return pause_ || wait_; }
  void ReevaluateBlock();  // mu_ held

  const std::shared_ptr<Observer> observer_;
  const logp::Logger log_;
  mutable std::mutex mu_;
  // The consumer waits on cv_, the output workers on workers_cv_: a batch offered or retried
  // wakes one worker, not all of them and the consumer.
  std::condition_variable_any cv_;
  std::condition_variable_any workers_cv_;
  std::deque<std::unique_ptr<Batch>> retry_;
  std::unique_ptr<Batch> fresh_;  // the consumer's offered batch
  int num_outputs_ = 0;
  bool consumer_blocked_ = false;
  bool pause_ = false, wait_ = false, closed_ = false;
  bool has_group_ = false;
  int batch_size_ = 0, ttl_ = 0;
};

}  // namespace torva::publisher::pipeline
