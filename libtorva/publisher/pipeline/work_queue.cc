/*
 * Passes event batches from one consumer to the output workers under a single mutex. The consumer
 * gets past WaitForTurn and places a batch in fresh_ through Offer; a worker collects it in Take.
 * A batch the output hands back goes through Batch::Retry or Batch::Cancelled into
 * WorkQueue::Retry and joins retry_, which Take empties before it looks at fresh_. The length of
 * retry_ measured against the number of outputs sets wait_, and that holds the consumer back.
 */
#include "libtorva/publisher/pipeline/work_queue.h"

#include <iterator>

namespace torva::publisher::pipeline {

Batch::Batch(std::unique_ptr<publisher::queue::Batch> batch, std::shared_ptr<WorkQueue> ctx,
             int ttl)
    : batch_(std::move(batch)), ctx_(std::move(ctx)), ttl_(ttl) {
  // The events move into events_ while batch_ is kept for its acknowledgement. If Events() fails,
  // events_ stays empty.
  auto events = batch_->Events();
  if (events.ok()) {
    events_.assign(std::make_move_iterator(events->begin()),
                   std::make_move_iterator(events->end()));
  }
}

void Batch::ACK() {
  // The count is read first, because the object is gone after `delete this`.
  ctx_->observer()->OutBatchACKed(static_cast<int>(events_.size()));
  (void)batch_->ACK();
  delete this;
}

void Batch::Drop() {
  (void)batch_->ACK();
  delete this;
}

void Batch::Retry() {
  // This copy keeps the queue alive during the call: the queue may destroy this batch, and ctx_
  // with it, before Retry returns.
  std::shared_ptr<WorkQueue> ctx = ctx_;
  ctx->Retry(std::unique_ptr<Batch>(this), false);
}

void Batch::Cancelled() {
  std::shared_ptr<WorkQueue> ctx = ctx_;
  ctx->Retry(std::unique_ptr<Batch>(this), true);
}

void Batch::Replace(std::vector<publisher::Event> events) {
  // Events missing from the new list count as delivered: with 10 held and 3 handed back, 7 are
  // reported as acknowledged.
  if (events.size() < events_.size()) {
    ctx_->observer()->OutBatchACKed(static_cast<int>(events_.size() - events.size()));
  }
  events_ = std::move(events);
}

void Batch::RetryEvents(std::vector<publisher::Event> events) {
  Replace(std::move(events));
  Retry();
}

void Batch::CancelledEvents(std::vector<publisher::Event> events) {
  Replace(std::move(events));
  Cancelled();
}

bool Batch::ReduceTTL() {
  if (ttl_ <= 0) return true;
  // With a ttl of 3, two failures leave 2 and then 1; the third reaches 0 and removes the events
  // that are not guaranteed. Setting -1 below makes the survivors unlimited, as the first check
  // then answers true.
  if (--ttl_ > 0) return true;
  std::erase_if(events_, [](const publisher::Event& e) { return !e.Guaranteed(); });
  if (events_.empty()) return false;
  ttl_ = -1;
  return true;
}

WorkQueue::WorkQueue(std::shared_ptr<Observer> observer, logp::Logger log)
    : observer_(std::move(observer)), log_(std::move(log)) {}

std::unique_ptr<Batch> WorkQueue::Take(std::stop_token stop) {
  std::unique_lock lock(mu_);
  workers_cv_.wait(lock, stop, [this] { return closed_ || !retry_.empty() || fresh_ != nullptr; });
  if (closed_) return nullptr;
  if (stop.stop_requested()) {
    // The wake-up this worker may have taken goes to another one.
    if (!retry_.empty() || fresh_ != nullptr) workers_cv_.notify_one();
    return nullptr;
  }
  std::unique_ptr<Batch> b;
  if (!retry_.empty()) {
    b = std::move(retry_.front());
    retry_.pop_front();
    observer_->EventsRetry(static_cast<int>(b->Events().size()));
    // A shorter list can only lift the block, so there is nothing to check unless the consumer is
    // blocked. By the same reasoning OutputRemoved and Retry check only while it is not.
    if (consumer_blocked_) ReevaluateBlock();
  } else {
    b = std::move(fresh_);
    cv_.notify_all();  // the consumer waits for its batch to be taken
  }
  return b;
}

void WorkQueue::OutputAdded() {
  std::lock_guard lock(mu_);
  ++num_outputs_;
  if (consumer_blocked_) ReevaluateBlock();
}

void WorkQueue::OutputRemoved() {
  std::lock_guard lock(mu_);
  --num_outputs_;
  if (!consumer_blocked_) ReevaluateBlock();
}

void WorkQueue::Retry(std::unique_ptr<Batch> batch, bool cancelled) {
  if (!cancelled) {
    const int before = static_cast<int>(batch->Events().size());
    observer_->EventsFailed(before);
    const bool alive = batch->ReduceTTL();
    observer_->EventsDropped(before - static_cast<int>(batch->Events().size()));
    if (!alive) {
      log_.Infof("Drop batch");
      // Drop deletes the batch itself, so the unique_ptr must give it up first or it would be
      // deleted twice.
      batch.release()->Drop();
      return;
    }
  }
  std::lock_guard lock(mu_);
  if (closed_) return;  // discarded unacknowledged: its events are not counted as delivered
  retry_.push_back(std::move(batch));
  workers_cv_.notify_one();
  if (!consumer_blocked_) ReevaluateBlock();
}

void WorkQueue::ReevaluateBlock() {
  // Integer division: with 2 outputs, 5 waiting batches give 1 and the consumer runs, while 6 give
  // 2 and it waits. With no outputs it waits even on an empty list.
  const bool must_wait = num_outputs_ <= static_cast<int>(retry_.size()) / 3;
  if (must_wait) {
    log_.Infof("retryer: send wait signal to consumer");
  } else {
    log_.Infof("retryer: send unwait signal to consumer");
  }
  wait_ = must_wait;
  cv_.notify_all();
  log_.Infof("  done");
  consumer_blocked_ = must_wait;
}

void WorkQueue::SetPause(bool pause) {
  std::lock_guard lock(mu_);
  pause_ = pause;
  cv_.notify_all();
}

void WorkQueue::SetGroup(int batch_size, int ttl) {
  std::lock_guard lock(mu_);
  has_group_ = true;
  batch_size_ = batch_size;
  ttl_ = ttl;
  cv_.notify_all();
}

bool WorkQueue::WaitForTurn(std::stop_token stop, int* batch_size, int* ttl) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [this] { return closed_ || (!Paused() && has_group_); });
  // The out parameters are written only when the answer is true.
  if (closed_ || stop.stop_requested()) return false;
  *batch_size = batch_size_;
  *ttl = ttl_;
  return true;
}

bool WorkQueue::Offer(std::unique_ptr<Batch>& batch, std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [this] { return closed_ || !Paused(); });
  if (closed_ || stop.stop_requested()) return false;
  Batch* offered = batch.get();
  fresh_ = std::move(batch);
  workers_cv_.notify_one();
  // Paused() also ends this wait, so SetPause or a growing retry list can withdraw a batch no
  // worker has taken.
  cv_.wait(lock, stop, [&] { return closed_ || fresh_ == nullptr || Paused(); });
  if (fresh_ == nullptr) return true;  // a worker took it
  // Paused, closed or stopped: take the batch back.
  if (fresh_.get() == offered) batch = std::move(fresh_);
  return false;
}

void WorkQueue::Close() {
  // Declared outside the locked block, so the batches are destroyed after mu_ is released. Batches
  // hold a shared_ptr to their queue, so emptying the containers also breaks that ownership cycle.
  std::deque<std::unique_ptr<Batch>> retry;
  std::unique_ptr<Batch> fresh;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    retry.swap(retry_);
    fresh = std::move(fresh_);
    cv_.notify_all();
    workers_cv_.notify_all();
  }
}

bool WorkQueue::consumer_waiting() const {
  std::lock_guard lock(mu_);
  return wait_;
}

size_t WorkQueue::retry_backlog() const {
  std::lock_guard lock(mu_);
  return retry_.size();
}

}  // namespace torva::publisher::pipeline
