// Observer: what the pipeline, its clients and the output controller report, and MetricsObserver,
// which keeps the counters of the metrics registry "pipeline".
#pragma once

#include <memory>

#include "libtorva/monitoring/metrics.h"

namespace torva::publisher::pipeline {

// Thread-safe; every operation of the base class does nothing.
class Observer {
 public:
  virtual ~Observer() = default;
  // Clients.
  virtual void ClientConnected() {}
  virtual void ClientClosing() {}
  virtual void ClientClosed() {}
  // Events handed to a client.
  virtual void NewEvent() {}
  virtual void FilteredEvent() {}
  virtual void PublishedEvent() {}
  virtual void FailedPublishEvent() {}
  // The queue's acknowledgements.
  virtual void QueueACKed(int) {}
  // The output controller.
  virtual void UpdateOutputGroup() {}
  virtual void EventsFailed(int) {}
  virtual void EventsDropped(int) {}
  virtual void EventsRetry(int) {}
  virtual void OutBatchSend(int) {}
  virtual void OutBatchACKed(int) {}
  // Removes what the observer registered.
  virtual void Cleanup() {}
};

// Counters under the child registry "pipeline" of `metrics` (reused when it exists): clients,
// events.total, events.filtered, events.published, events.failed, events.dropped, events.retry,
// queue.acked and events.active.
class MetricsObserver final : public Observer {
 public:
  explicit MetricsObserver(std::shared_ptr<monitoring::Registry> metrics);

  void ClientConnected() override;
  void ClientClosed() override;
  void NewEvent() override;
  void FilteredEvent() override;
  void PublishedEvent() override;
  void FailedPublishEvent() override;
  void QueueACKed(int n) override;
  void EventsDropped(int n) override;
  void EventsRetry(int n) override;
  // Removes the registry "pipeline".
  void Cleanup() override;

 private:
  std::shared_ptr<monitoring::Registry> metrics_;
  std::shared_ptr<monitoring::Uint> clients_, total_, filtered_, published_, failed_, dropped_,
      retry_, queue_acked_, active_;
};

}  // namespace torva::publisher::pipeline
